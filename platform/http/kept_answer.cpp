// The kept answer: bytes hashed once, forms compressed once, and the send
// that picks a form by the request's Accept-Encoding.

#include "platform/http/kept_answer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/http/conditional.hpp"

namespace platform::http {
namespace {

// The first 10 bytes of the SHA-256 of `bytes`, in hex: 80 bits is plenty
// to tell two versions of one answer apart.
std::string BytesHash(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest with SHA-256 on memory fails only when allocation fails;
  // then a tag that matches nothing a client holds is the safe answer.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha256(), nullptr) != 1 || size < 10) {
    return "unhashed";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 10; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Sets its flag as it goes, whichever way the making it marks ends.
struct Marked {
  std::atomic<bool>& flag;
  ~Marked() { flag.store(true, std::memory_order_release); }
};

std::string LevelSuffix(Coding coding) {
  switch (coding) {
    case Coding::kGzip:
      return "-gz" + std::to_string(kGzipLevel);
    case Coding::kBrotli:
      return "-br" + std::to_string(kBrotliQuality);
    case Coding::kIdentity:
      break;
  }
  return "";
}

}  // namespace

KeptAnswer::KeptAnswer(std::string body, std::string content_type, std::time_t modified,
                       bool weak_date)
    : type_(std::move(content_type)) {
  forms_[0] = std::move(body);
  const std::string hash = BytesHash(forms_[0]);
  for (int c = 0; c < kCodingCount; ++c) {
    etags_[c] = "\"" + hash + LevelSuffix(static_cast<Coding>(c)) + "\"";
  }
  SetDate(modified, weak_date);
  // Identity needs no making.
  std::call_once(made_[0], [] {});
  formed_[0].store(true, std::memory_order_relaxed);
}

KeptAnswer::KeptAnswer(std::string body, std::string content_type,
                       const std::function<Dating(std::string_view)>& date)
    : KeptAnswer(std::move(body), std::move(content_type)) {
  const Dating d = date(etags_[0]);
  SetDate(d.modified, d.weak_date);
}

void KeptAnswer::SetDate(std::time_t modified, bool weak_date) {
  modified_ = modified;
  weak_date_ = weak_date;
  date_.clear();
  next_date_.clear();
  if (modified_ != 0) {
    date_ = HttpDate(modified_);
    next_date_ = HttpDate(modified_ + 1);
  }
}

KeptAnswer::~KeptAnswer() {
  for (int fd : files_) {
    if (fd >= 0) ::close(fd);
  }
}

int KeptAnswer::File(Coding sent) const {
  const auto c = static_cast<std::size_t>(sent);
  std::call_once(filed_[c], [&] {
    const Marked marked{filed_once_[c]};
    const std::string& bytes = forms_[c];
    if (bytes.size() < kFileBytes) return;
    int fd = ::memfd_create("quillmere-kept", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Sealed, so nothing can change the bytes a sendfile reads.
    if (done != bytes.size() ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      ::close(fd);
      return;
    }
    files_[c] = fd;
  });
  return files_[c];
}

void KeptAnswer::MakeFormsOf(const KeptAnswer& earlier) const {
  for (int c = 0; c < kCodingCount; ++c) {
    if (!earlier.formed_[c].load(std::memory_order_acquire)) continue;
    // Written before the flag was set.
    const auto earlier_sent = static_cast<std::size_t>(earlier.sent_[c]);
    Coding sent = Coding::kIdentity;
    Form(static_cast<Coding>(c), sent);
    if (earlier.filed_once_[earlier_sent].load(std::memory_order_acquire)) File(sent);
  }
}

const std::string& KeptAnswer::Form(Coding coding, Coding& sent) const {
  const auto c = static_cast<std::size_t>(coding);
  std::call_once(made_[c], [&] {
    std::string form = Compress(coding, forms_[0]);
    if (!form.empty() && form.size() < forms_[0].size()) {
      forms_[c] = std::move(form);
      sent_[c] = coding;
    }
    formed_[c].store(true, std::memory_order_release);
  });
  sent = sent_[c];
  return forms_[static_cast<std::size_t>(sent)];
}

KeptAnswer::Date KeptAnswer::LastModified(std::time_t now) const {
  if (modified_ == 0) return {};
  if (!weak_date_) return {date_, modified_};
  // Made in the second its predecessor was replaced: the date proves
  // nothing. One second on, only these bytes were served with that second.
  if (now > modified_) return {next_date_, modified_ + 1};
  return {date_, modified_ + 1};
}

Coding ChooseCoding(const Ctx& ctx) {
  const std::size_t n = ctx.HeaderLines("Accept-Encoding");
  if (n == 0) return Coding::kIdentity;
  if (n == 1) {
    const std::string_view line = ctx.Header("Accept-Encoding");
    return ChooseCoding(std::span<const std::string_view>(&line, 1));
  }
  std::vector<std::string_view> lines;
  lines.reserve(n);
  for (std::size_t i = 0; i < n; ++i) lines.push_back(ctx.HeaderLine("Accept-Encoding", i));
  return ChooseCoding(lines);
}

void SendKept(Ctx& ctx, std::shared_ptr<const KeptAnswer> answer, bool negotiate) {
  Coding sent = Coding::kIdentity;
  const std::string& form = answer->Form(negotiate ? ChooseCoding(ctx) : Coding::kIdentity, sent);
  if (negotiate) ctx.Vary("Accept-Encoding");
  const KeptAnswer::Date date = answer->LastModified(std::time(nullptr));
  if (AnswerIfNotModified(ctx, {answer->ETag(sent), date.text, date.current_since})) return;
  ctx.SetHeader("Content-Type", answer->content_type());
  ctx.SetHeader("Content-Encoding", CodingName(sent));
  const int file = answer->File(sent);
  std::shared_ptr<const std::string> body(std::move(answer), &form);
  if (file >= 0) {
    ctx.SetSharedFileBody(std::move(body), file);
  } else {
    ctx.SetSharedBody(std::move(body));
  }
}

}  // namespace platform::http
