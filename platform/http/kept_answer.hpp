#pragma once

// An answer whose bytes are made once and sent many times (a cached page, a
// document, a static file): the bytes, their gzip and Brotli forms, each made
// on the first request that asks for it, and one validator per form, all
// derived from the bytes, so they are the same after a restart and on every
// instance that makes the same bytes.

#include <array>
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http/ctx.hpp"
#include "platform/http/encoding.hpp"

namespace platform::http {

class KeptAnswer {
 public:
  // `body`: the bytes as a client that asks for no coding gets them;
  // `content_type`: their type. `modified`: the Last-Modified moment (0 for
  // none). `weak_date`: the content may have changed within the very second
  // of `modified` (it was made in the second its predecessor was replaced),
  // so a client that holds that date may hold other bytes: no 304 is given
  // by that date, and once the clock has moved past it the answer carries
  // the next second instead, which only these bytes were ever served with.
  //
  // Hashes the bytes once (SHA-256) for the entity tags.
  KeptAnswer(std::string body, std::string content_type, std::time_t modified = 0,
             bool weak_date = false);

  // The date of the bytes, told by their identity tag: `modified` and
  // `weak_date` as above. A date that depends on the bytes (unchanged bytes
  // keep the date they had) is decided by one that has their tag.
  struct Dating {
    std::time_t modified = 0;
    bool weak_date = false;
  };
  KeptAnswer(std::string body, std::string content_type,
             const std::function<Dating(std::string_view identity_tag)>& date);
  KeptAnswer(const KeptAnswer&) = delete;
  KeptAnswer& operator=(const KeptAnswer&) = delete;
  ~KeptAnswer();

  // Forms of at least this many bytes are also kept in a sealed in-memory
  // file (memfd), so the server sends them with sendfile instead of copying
  // them into the socket on every answer; smaller ones cost less as a copy.
  static constexpr std::size_t kFileBytes = 64 * 1024;

  // The sealed file that holds the form sent for `sent` (as Form says),
  // made on the first call; -1 for a form under kFileBytes or when no file
  // could be made (the bytes are sent as they are then). Thread-safe.
  int File(Coding sent) const;

  const std::string& body() const { return forms_[0]; }
  const std::string& content_type() const { return type_; }

  // The form that goes out for `coding`, and the coding it is really in:
  // the compressed form, made on the first call for that coding (later and
  // concurrent calls wait for it and share it), or the bytes themselves
  // when compressing does not make them smaller. Thread-safe.
  const std::string& Form(Coding coding, Coding& sent) const;

  // Whether the form for `coding` has been made (identity always is), and
  // whether its sealed file was (or was found not to be worth making).
  bool Made(Coding coding) const {
    return formed_[static_cast<std::size_t>(coding)].load(std::memory_order_acquire);
  }
  bool Filed(Coding sent) const {
    return filed_once_[static_cast<std::size_t>(sent)].load(std::memory_order_acquire);
  }

  // Makes now every compressed form and sealed file that `earlier` (the
  // answer these bytes replace) has made so far, so that its readers find
  // them made here instead of making them on their first request.
  // Thread-safe.
  void MakeFormsOf(const KeptAnswer& earlier) const;

  // The strong entity tag of the form sent for `coding` (as Form says):
  // the bytes' hash, with the coding and its level for a compressed form.
  std::string_view ETag(Coding sent) const { return etags_[static_cast<std::size_t>(sent)]; }

  // The Last-Modified text and the earliest If-Modified-Since date that
  // proves a copy current, at the moment `now`; ("", 0) with no date.
  struct Date {
    std::string_view text;
    std::time_t current_since = 0;
  };
  Date LastModified(std::time_t now) const;

 private:
  void SetDate(std::time_t modified, bool weak_date);

  // The bytes, and each compressed form once it is made (under its flag).
  mutable std::array<std::string, kCodingCount> forms_;
  std::string type_;
  std::array<std::string, kCodingCount> etags_;
  std::time_t modified_ = 0;
  bool weak_date_ = false;
  std::string date_, next_date_;
  mutable std::array<std::once_flag, kCodingCount> made_;
  mutable std::array<Coding, kCodingCount> sent_{Coding::kIdentity, Coding::kIdentity,
                                                 Coding::kIdentity};
  mutable std::array<std::once_flag, kCodingCount> filed_;
  mutable std::array<int, kCodingCount> files_{-1, -1, -1};
  // Set once a form (a file) for the coding has been made, or was tried.
  mutable std::array<std::atomic<bool>, kCodingCount> formed_{}, filed_once_{};
};

// The request's Accept-Encoding lines, all of them, in order, as
// ChooseCoding reads them.
Coding ChooseCoding(const Ctx& ctx);

// Answers the request from `answer`: the coding the request's
// Accept-Encoding chooses, "Vary: Accept-Encoding", the form's validators,
// Content-Type and Content-Encoding, and its bytes shared, not copied; or a
// 304 (the validators and Vary, no body) when the client's copy of that
// very form is current. HEAD gets the same header as GET. Without
// `negotiate` (an answer made for one request, whose forms would be made on
// the event loop for nobody else): the bare bytes, no Vary.
void SendKept(Ctx& ctx, std::shared_ptr<const KeptAnswer> answer, bool negotiate = true);

}  // namespace platform::http
