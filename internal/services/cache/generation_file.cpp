// The page cache's generation kept in a file for nginx's own cache, and
// sent with the answers it may keep.

#include "internal/services/cache/generation_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>
#include <utility>

#include "internal/services/cache/answers.hpp"
#include "platform/core/log.hpp"
#include "platform/http/conditional.hpp"

namespace quillmere::cache {

namespace {

// A name of this process: 64 random bits in hex.
std::string ProcessName() {
  std::random_device random;
  const std::uint64_t bits = (std::uint64_t{random()} << 32) ^ random();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

// The moment the local year after the one of `now` begins.
std::chrono::system_clock::time_point NextYear(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  std::tm first{};
  first.tm_year = tm.tm_year + 1;
  first.tm_mday = 1;
  first.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&first));
}

platform::Error WriteWhole(const std::string& path, std::string_view text) {
  // The temporary name is foreseeable: a link planted there is refused,
  // never followed.
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return platform::Error(temp + ": " + std::strerror(errno));
  // nginx's workers run as another user: readable by all, whatever the
  // process's umask (the token is no secret).
  ::fchmod(fd, 0644);
  const ssize_t written = ::write(fd, text.data(), text.size());
  const int write_errno = errno;
  if (::close(fd) != 0 || written != static_cast<ssize_t>(text.size())) {
    ::unlink(temp.c_str());
    return platform::Error(temp + ": " + std::strerror(written < 0 ? write_errno : EIO));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return platform::Error(path + ": " + std::strerror(err));
  }
  return platform::Error();
}

}  // namespace

class GenerationFile {
 public:
  GenerationFile(const interfaces::ICache& cache, std::string path)
      : cache_(cache), path_(std::move(path)), name_(ProcessName()) {}

  // The token for what the cache holds now.
  std::string Token() const {
    std::string token = name_;
    token.push_back('-');
    token.append(std::to_string(cache_.Generation()));
    token.push_back('-');
    token.append(std::to_string(ShownYear()));
    return token;
  }

  // Writes the token of now. Writes go one at a time and each takes the
  // token when it begins, so the last one to finish holds the latest token
  // whatever order the flushes that asked for them came in.
  platform::Error Write() {
    std::lock_guard lock(mu_);
    platform::Error err = WriteWhole(path_, Token());
    if (err) {
      // A file that stays behind would keep an old token: nginx would go
      // on answering from pages this change has replaced.
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        platform::Log("NGINX_CACHE_GENERATION_FILE: " + err.Text() +
                      "; nor could the file be removed: " + std::strerror(errno));
      } else {
        platform::Log("NGINX_CACHE_GENERATION_FILE: " + err.Text() + " (file removed)");
      }
    }
    return err;
  }

  // Waits for each New Year's midnight and writes the token with the new
  // year; wakes at least hourly, should the clock or the time zone move.
  void WatchTheYear(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    int year = ShownYear();
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      const auto now = std::chrono::system_clock::now();
      const auto until = std::min(NextYear(std::chrono::system_clock::to_time_t(now)),
                                  now + std::chrono::hours(1));
      wake.wait_until(lock, stop, until, [] { return false; });
      if (stop.stop_requested()) break;
      if (const int shown = ShownYear(); shown != year) {
        year = shown;
        Write();
      }
    }
  }

 private:
  const interfaces::ICache& cache_;
  const std::string path_;
  const std::string name_;
  std::mutex mu_;
};

namespace {

// The cache, forwarding every call, with its token written after each flush.
class Generations final : public interfaces::ICache {
 public:
  explicit Generations(std::unique_ptr<interfaces::ICache> inner) : inner_(std::move(inner)) {}
  ~Generations() override {
    // The year's watcher stops before the cache it reads goes.
    watcher_.request_stop();
    if (watcher_.joinable()) watcher_.join();
  }

  void Start(std::shared_ptr<GenerationFile> file) {
    file_ = std::move(file);
    watcher_ = std::jthread([file = file_](std::stop_token stop) { file->WatchTheYear(stop); });
  }

  const interfaces::ICache& Inner() const { return *inner_; }

  void FlushAll() override {
    inner_->FlushAll();
    file_->Write();
  }
  bool FlushAllKeeping(Entries fresh, Gen gen) override {
    const bool kept = inner_->FlushAllKeeping(std::move(fresh), gen);
    file_->Write();
    return kept;
  }
  Value Get(std::string_view key) const override { return inner_->Get(key); }
  std::vector<std::string> Keys() const override { return inner_->Keys(); }
  void Set(std::string key, std::any value) override {
    inner_->Set(std::move(key), std::move(value));
  }
  Gen Generation() const override { return inner_->Generation(); }
  bool SetIfGeneration(std::string key, std::any value, Gen gen) override {
    return inner_->SetIfGeneration(std::move(key), std::move(value), gen);
  }
  std::shared_ptr<Flight> Board(std::string_view key, std::shared_ptr<Flight> mine) override {
    return inner_->Board(key, std::move(mine));
  }
  void Leave(std::string_view key, const std::shared_ptr<Flight>& mine) override {
    inner_->Leave(key, mine);
  }

 private:
  std::unique_ptr<interfaces::ICache> inner_;
  std::shared_ptr<GenerationFile> file_;
  std::jthread watcher_;
};

// Whether `last_modified` is the second now (or later): a date a client may
// also hold for other bytes of the page until that second is over. The
// blog answers If-Modified-Since by such a date with the whole page; nginx
// would answer 304 by it, so such an answer is not offered to nginx.
bool DateStillOpen(std::string_view last_modified) {
  if (last_modified.empty()) return false;
  const std::optional<std::time_t> date = platform::http::ParseHttpDate(last_modified);
  return !date || *date >= std::time(nullptr);
}

boost::asio::awaitable<platform::Error> Mark(const GenerationFile& file, platform::http::Ctx& ctx) {
  // Taken before anything is read for the answer: a flush that comes while
  // it is made leaves the answer with the older token.
  std::string token = file.Token();
  platform::Error err = co_await ctx.Next();
  if (err) co_return err;
  const std::string_view method = ctx.Method();
  if ((method != "GET" && method != "HEAD") || !ctx.Header("Authorization").empty()) {
    co_return err;
  }
  const int status = ctx.StatusCode();
  const std::string_view cache_control = ctx.ResponseHeader("Cache-Control");
  if (((status == 200 && cache_control == kRevalidate) ||
       (status == 301 && cache_control.empty())) &&
      !DateStillOpen(ctx.ResponseHeader("Last-Modified"))) {
    ctx.SetHeader(kGenerationHeader, token);
  }
  co_return err;
}

}  // namespace

platform::Result<WithGeneration> WithGenerationFile(std::unique_ptr<interfaces::ICache> inner,
                                                    std::string path) {
  auto cache = std::make_unique<Generations>(std::move(inner));
  auto file = std::make_shared<GenerationFile>(cache->Inner(), std::move(path));
  if (platform::Error err = file->Write()) {
    return platform::Fail(platform::Error("NGINX_CACHE_GENERATION_FILE: " + err.Text()));
  }
  cache->Start(file);
  return WithGeneration{std::move(cache), std::move(file)};
}

std::string TokenOf(const GenerationFile& file) { return file.Token(); }

platform::http::Handler MarkGeneration(std::shared_ptr<const GenerationFile> file) {
  return [file = std::move(file)](platform::http::Ctx& ctx) { return Mark(*file, ctx); };
}

}  // namespace quillmere::cache
