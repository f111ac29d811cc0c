// The static file handler: files from a folder, read once and kept a while in
// a cache of each thread, with their validators and 304 answers.

#include "platform/http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/core/text.hpp"
#include "platform/http/conditional.hpp"
#include "platform/http/detail/conditional.hpp"
#include "platform/http/detail/static_files.hpp"
#include "platform/http/kept_answer.hpp"

namespace platform::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// A file as it is served: read once, shared by every response that sends it.
// A file of text (HTML, CSS, scripts, SVG, ...) is kept as an answer with
// its compressed forms instead.
struct File {
  std::shared_ptr<const std::string> content;
  std::string content_type;
  std::string last_modified;
  std::string etag;
  std::time_t mtime = 0;
  std::shared_ptr<const KeptAnswer> kept;
};

// The kept answers of text files, shared by every thread's cache, so that a
// file's forms are made once per version of the file (its path, time to the
// nanosecond and size), not once per thread and reopening. Bounded: past
// kMaxKept versions the forgotten ones are made again when next opened.
class KeptFiles {
 public:
  static constexpr std::size_t kMaxKept = 4096;

  std::shared_ptr<const KeptAnswer> Of(const std::string& path, const struct stat& st,
                                       const std::string& content, const std::string& type) {
    const std::string stamp = Stamp(path, st);
    {
      std::lock_guard lock(mu_);
      auto it = kept_.find(stamp);
      if (it != kept_.end()) {
        if (auto answer = it->second.lock()) return answer;
      }
    }
    auto answer = std::make_shared<const KeptAnswer>(content, type, st.st_mtim.tv_sec);
    std::lock_guard lock(mu_);
    if (kept_.size() >= kMaxKept) {
      std::erase_if(kept_, [](const auto& kv) { return kv.second.expired(); });
      if (kept_.size() >= kMaxKept) kept_.clear();
    }
    kept_[stamp] = answer;
    return answer;
  }

 private:
  static std::string Stamp(const std::string& path, const struct stat& st) {
    return path + '\0' + std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec) + '.' + std::to_string(st.st_size) + '.' +
           std::to_string(st.st_ino);
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<const KeptAnswer>> kept_;
};

KeptFiles& SharedKeptFiles() {
  static KeptFiles files;
  return files;
}

using Clock = std::chrono::steady_clock;

struct StaticState {
  std::uint64_t id;  // names the handler in the per-thread caches
  std::string root;
  StaticOptions options;
};

// Every thread keeps its own cache of opened files, so serving a cached file
// takes no lock. Entries are keyed by the handler's state and the clean path.
struct CacheEntry {
  std::shared_ptr<const File> file;
  Clock::time_point last_use;
};

struct ThreadCache {
  std::unordered_map<std::string, CacheEntry> files;
  Clock::time_point last_sweep;
};

bool ReadWhole(int fd, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out.data() + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return true;
}

// Opens a regular file; nothing for a missing file, a directory or anything
// that is not a regular file.
std::shared_ptr<const File> OpenRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  std::shared_ptr<File> file;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    auto content = std::make_shared<std::string>();
    if (ReadWhole(fd, static_cast<std::size_t>(st.st_size), *content)) {
      file = std::make_shared<File>();
      file->mtime = st.st_mtim.tv_sec;
      file->last_modified = detail::FormatHttpDate(file->mtime);
      // Time to the nanosecond and size: a file rewritten within one second
      // still gets a new tag.
      char tag[64];
      int n = std::snprintf(
          tag, sizeof tag, "\"%llx.%lx-%llx\"", static_cast<unsigned long long>(st.st_mtim.tv_sec),
          static_cast<long>(st.st_mtim.tv_nsec), static_cast<unsigned long long>(st.st_size));
      file->etag.assign(tag, n > 0 ? static_cast<std::size_t>(n) : 0);
      std::string_view type = detail::ContentTypeByExtension(path);
      if (type.empty()) type = detail::SniffContentType(*content);
      file->content_type = std::string(type);
      if (IsCompressible(type)) {
        file->kept = SharedKeptFiles().Of(path, st, *content, file->content_type);
      }
      file->content = std::move(content);
    }
  }
  ::close(fd);
  return file;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::shared_ptr<const File> Open(const StaticState& state, const std::string& clean) {
  std::string path = state.root;
  if (clean != "/") path.append(clean);
  if (IsDirectory(path)) {
    if (state.options.index.empty()) return nullptr;
    path.push_back('/');
    path.append(state.options.index);
  }
  return OpenRegular(path);
}

std::shared_ptr<const File> Lookup(const StaticState& state, const std::string& clean) {
  thread_local std::unordered_map<std::uint64_t, ThreadCache> caches;
  ThreadCache& cache = caches[state.id];
  const Clock::time_point now = Clock::now();
  const auto keep = state.options.cache_duration;
  if (now - cache.last_sweep > keep) {
    std::erase_if(cache.files, [&](const auto& kv) { return now - kv.second.last_use > keep; });
    cache.last_sweep = now;
  }
  auto it = cache.files.find(clean);
  if (it != cache.files.end() && now - it->second.last_use <= keep) {
    it->second.last_use = now;
    return it->second.file;
  }
  std::shared_ptr<const File> file = Open(state, clean);
  if (!file) {
    if (it != cache.files.end()) cache.files.erase(it);
    return nullptr;
  }
  cache.files[clean] = CacheEntry{file, now};
  return file;
}

// The request path with the mount prefix cut off (letter case aside).
bool StripPrefix(std::string_view& path, std::string_view prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty() || prefix == "/") return true;
  if (!text::IStartsWith(path, prefix)) return false;
  path.remove_prefix(prefix.size());
  return true;
}

asio::awaitable<Error> ServeStatic(const StaticState* state, Ctx& ctx) {
  std::string_view raw = ctx.Path();
  std::shared_ptr<const File> file;
  if (StripPrefix(raw, state->options.prefix)) {
    bool has_nul = false;
    std::string clean = detail::CleanPath(raw, has_nul);
    if (has_nul) {
      ctx.Status(400);
      ctx.SetHeader("Content-Type", kTextPlain);
      ctx.SetBody("Are you a hacker?");
      co_return Error();
    }
    file = Lookup(*state, clean);
  }
  if (!file) {
    ctx.Status(200);
    ctx.SetHeader("Content-Type", "");
    ctx.SetBody(std::string());
    if (state->options.missing_is_not_found) co_return NotFound();
    co_return co_await ctx.Next();
  }
  // A 304 carries them too: it refreshes what the client keeps.
  for (const auto& [name, value] : state->options.headers) ctx.SetHeader(name, value);
  ctx.Status(200);
  if (file->kept) {
    ctx.SetHeader("Content-Type", "");
    SendKept(ctx, file->kept);
    co_return Error();
  }
  if (AnswerIfNotModified(ctx, {file->etag, file->last_modified, file->mtime})) {
    ctx.SetHeader("Content-Type", "");
    co_return Error();
  }
  ctx.SetHeader("Content-Type", file->content_type);
  ctx.SetSharedBody(file->content);
  co_return Error();
}

}  // namespace

Handler Static(std::string root, StaticOptions options) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  static std::atomic<std::uint64_t> next_id{1};
  auto state = std::make_shared<const StaticState>(
      StaticState{next_id.fetch_add(1), std::move(root), std::move(options)});
  // The handler owns the state; the coroutine borrows it for one request.
  return [state](Ctx& ctx) { return ServeStatic(state.get(), ctx); };
}

}  // namespace platform::http
