// The media store over a real folder and the media route over a real server
// on a loopback port.

#include "internal/services/media/media.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/services/media/testing/folder.hpp"
#include "platform/http/server.hpp"

namespace quillmere::media {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using testing::Folder;
using testing::ReadFile;

// 1x1 images of the four types, as small as each format allows.
const std::string kPng =
    "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90\x77\x53\xde"
    "\0\0\0\x0cIDAT\x78\x9c\x63\xf8\xcf\xc0\0\0\x03\x01\x01\0\xc9\xfe\x92\xef"
    "\0\0\0\0IEND\xae\x42\x60\x82"s;
// The s suffix makes this a std::string of the literal's full length. The bytes hold NULs, and a
// plain C string would end at the first one.
const std::string kGif =
    "GIF89a\x01\0\x01\0\x80\0\0\xff\xff\xff\0\0\0\x21\xf9\x04\x01\0\0\0\0"
    "\x2c\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0\x3b"s;
const std::string kWebp =
    "RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f\0\0\0\x10\x07\x10\x11\x11\x88\x88\xfe\x07\0"s;
// The two uniform runs, 64 bytes of 0xff and 16 zero bytes, are built by the string constructor
// instead of being spelled out. The pieces around them carry the s suffix because they contain
// NULs.
const std::string kJpeg =
    "\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\x01\0\x48\0\x48\0\0\xff\xdb\0\x43\0"s +
    std::string(64, '\xff') +
    "\xff\xc2\0\x0b\x08\0\x01\0\x01\x01\x01\x11\0\xff\xc4\0\x14\x10\x01"s + std::string(16, '\0') +
    "\xff\xda\0\x08\x01\x01\0\x01\x3f\x10\xff\xd9"s;

// Runs each sample through Save in a folder of its own and checks the whole outcome: for an
// accepted image the address, the single file, its bytes and its mode; for a refusal the status,
// the text and a folder left without files.
TEST(Store, SavesTheFourImageTypesByTheirBytesAndRefusesTheRest) {
  const std::string not_image(kNotAnImage);
  const std::string too_large(kTooLarge);
  // Pads a real PNG with zero bytes to exactly 10,485,760 bytes, the largest size Save takes. The
  // case that appends "x" is therefore one byte over, which pins the bound as inclusive.
  std::string png_at_limit = kPng + std::string(kMaxUpload - kPng.size(), '\0');
  struct Case {
    const char* name;
    std::string bytes;
    std::string ext;    // empty: refused
    std::string error;  // the refusal's text
  };
  // Samples with embedded NULs need the s suffix here too. Without it "RIFF\x1a\0\0\0WAVEfmt "
  // would shrink to its first five bytes and no longer test the part that tells WAVE from WEBP.
  const std::vector<Case> cases = {
      {"png", kPng, "png", ""},
      {"jpeg", kJpeg, "jpg", ""},
      {"webp", kWebp, "webp", ""},
      {"gif", kGif, "gif", ""},
      {"gif87a", "GIF87a\x01\0\x01\0"s, "gif", ""},
      {"a png's bytes are a png whatever its name", kPng + "<svg onload=alert(1)>", "png", ""},
      {"png header and padding, exactly the limit", png_at_limit, "png", ""},
      {"one byte over the limit", png_at_limit + "x", "", too_large},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>", "",
       not_image},
      {"svg with an xml declaration", "<?xml version=\"1.0\"?><svg/>", "", not_image},
      {"html", "<!DOCTYPE html><html><body>hi</body></html>", "", not_image},
      {"empty", "", "", not_image},
      {"a png signature cut short", kPng.substr(0, 7), "", not_image},
      {"riff that is no webp", "RIFF\x1a\0\0\0WAVEfmt "s, "", not_image},
      {"webp without a vp8 chunk", "RIFF\x1a\0\0\0WEBPJUNK"s, "", not_image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for every case, so Names() can show only what this one Save left behind.
    Folder folder;
    Store store(folder.path());
    platform::Result<std::string> saved = store.Save(c.bytes);
    if (c.ext.empty()) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().StatusCode(), 422);
      EXPECT_EQ(saved.error().Text(), c.error);
      EXPECT_TRUE(folder.Names().empty());
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().Text();
    // "/media/", 64 lowercase hex digits, the extension.
    ASSERT_EQ(saved->size(), 7 + 64 + 1 + c.ext.size()) << *saved;
    // Skips the seven characters of "/media/". The length was asserted just before (75 for a png:
    // 7 + 64 + 1 + 3), so substr cannot throw here.
    std::string name = saved->substr(7);
    EXPECT_TRUE(saved->starts_with("/media/"));
    EXPECT_TRUE(IsMediaName(name)) << name;
    EXPECT_TRUE(name.ends_with("." + c.ext)) << name;
    EXPECT_EQ(folder.Names(), std::vector<std::string>{name});
    // Compared inside EXPECT_TRUE, so a mismatch does not print binary data that can reach 10 MiB
    // in the case at the limit.
    EXPECT_TRUE(ReadFile(folder.path() / name) == c.bytes);
    struct stat st;
    ASSERT_EQ(::stat((folder.path() / name).c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits beside the permissions, so
    // a regular file's 0100644 becomes 0644 and a stray special bit would fail the test.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST(Store, NamesAFileByTheHashOfItsBytesAndKeepsAnExistingOne) {
  Folder folder;
  Store store(folder.path());
  auto first = store.Save(kPng);
  ASSERT_TRUE(first);
  const std::string name = first->substr(7);
  // The same bytes again: one address, one file, the file not rewritten.
  fs::file_time_type stamp = fs::last_write_time(folder.path() / name);
  // Moves the file's time an hour back. A rewrite by the second Save would set a current time,
  // which the later comparison catches even when both saves fall within one tick of the clock.
  fs::last_write_time(folder.path() / name, stamp - std::chrono::hours(1));
  auto second = store.Save(kPng);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(folder.Names(), std::vector<std::string>{name});
  EXPECT_EQ(fs::last_write_time(folder.path() / name), stamp - std::chrono::hours(1));
  // Other bytes, another name.
  auto gif = store.Save(kGif);
  ASSERT_TRUE(gif);
  EXPECT_NE(*gif, *first);
  EXPECT_EQ(folder.Names().size(), 2u);
}

// Pins the complete address, so a change to the digest, the case of its digits, the prefix or the
// extension fails here. Six bytes of signature are enough for Save to accept the input as a GIF.
TEST(Store, KnownDigest) {
  Folder folder;
  // SHA-256("GIF89a") computed independently (sha256sum).
  auto saved = Store(folder.path()).Save("GIF89a");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, "/media/610f5ae4d76e332636a17bd357fd6ce99029316a99d320280d4d77a746bf29e8.gif");
}

TEST(Store, AFolderThatCannotBeWrittenIsAnInternalErrorNamingIt) {
  Folder folder;
  // Only the name is formed; the folder is never created. The bytes saved are a valid PNG, so the
  // type check passes and the failure comes from the file system, with no status attached.
  const fs::path missing = folder.path() / "missing";
  auto saved = Store(missing).Save(kPng);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().IsStatus());
  EXPECT_NE(saved.error().Text().find(missing.string()), std::string::npos) << saved.error().Text();
}

// One request over its own connection to 127.0.0.1; the whole answer.
std::string Fetch(unsigned short port, std::string_view method, std::string_view path,
                  std::string_view extra = "") {
  // Returns an empty string when connecting or sending fails; callers notice because they then
  // find no end of headers or no expected header. Each header in extra must bring its own "\r\n",
  // as the blank line that ends the request follows it directly.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Five seconds without data make recv fail, which ends the read loop with whatever has arrived,
  // so a stuck server cannot hang the test.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // "Connection: close" asks the server to close after its answer. The read loop relies on that
    // end of stream, since it does not look at Content-Length.
    std::string request = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + std::string(extra) +
                          "\r\n";
    // A partial send counts as a failure. MSG_NOSIGNAL turns a connection closed by the peer into
    // an error return instead of a SIGPIPE that would end the test process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
    }
  }
  ::close(fd);
  return answer;
}

TEST(MediaHandler, ServesOnlyTheNamesAStoreMakes) {
  Folder folder;
  Store store(folder.path());
  const std::string png = store.Save(kPng).value();
  const std::string webp = store.Save(kWebp).value();
  const std::string jpeg = store.Save(kJpeg).value();
  const std::string gif = store.Save(kGif).value();
  // The 64 digits between "/media/" and ".png". The cases below build near misses from them, so
  // that those names differ from a stored one in a single detail.
  const std::string hash = png.substr(7, 64);
  // Files beside the stored ones that a lax check would send.
  std::ofstream(folder.path() / ".upload-abcdef") << "temporary";
  std::ofstream(folder.path() / "notes.txt") << "notes";
  // Shares its digits with the stored PNG, so only the check of the extension stands between this
  // existing file and the client.
  std::ofstream(folder.path() / (hash + ".svg")) << "<svg/>";
  std::ofstream(folder.path() / (hash + ".PNG")) << "upper";
  fs::create_directory(folder.path() / "sub");
  std::ofstream(folder.path() / "sub" / (hash + ".png")) << "nested";

  platform::http::Settings settings;
  settings.threads = 1;
  // Marks the error it gets, so the test sees which error a request ended in.
  settings.error_handler = [](platform::http::Ctx& ctx,
                              platform::Error err) -> boost::asio::awaitable<platform::Error> {
    ctx.Status(err.StatusCode());
    // Gives the not-found error a body of its own. A 404 that came from some other error would
    // carry that error's text and fail the body check below.
    ctx.SetBody(err == platform::http::NotFound() ? "the not-found error" : err.Text());
    co_return platform::Error();
  };
  platform::http::Server server(std::move(settings));
  server.Get(kRoute, MediaHandler(folder.path()));
  // Listen occupies its thread until Stop, so it gets one of its own. The address names no port;
  // the test reads the chosen one from Port().
  std::thread serving([&] { server.Listen("127.0.0.1:"); });
  // Port() is 0 until the server is listening. The loop waits up to 1000 times 5 ms, about five
  // seconds, before the assertion gives up.
  for (int i = 0; i < 1000 && server.Port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(server.Port(), 0);

  struct Case {
    std::string method;
    std::string path;
    std::string type;  // empty: the not-found error
    std::string body;
  };
  // A well-formed name with no file behind it: it passes IsMediaName, so this case covers the
  // lookup that finds nothing and not the check of the name.
  const std::string missing = "/media/" + std::string(64, 'a') + ".png";
  // The refused names break one rule each: 63 or 65 digits, upper-case digits or extension, "jpeg"
  // for "jpg", a second or no extension. In the encoded ones %2e is a dot and %2f a slash, which
  // keeps the raw path to one segment after "/media/".
  const std::vector<Case> cases = {
      {"GET", png, "image/png", kPng},
      {"GET", jpeg, "image/jpeg", kJpeg},
      {"GET", webp, "image/webp", kWebp},
      {"GET", gif, "image/gif", kGif},
      {"HEAD", png, "image/png", ""},
      {"GET", png + "/", "image/png", kPng},  // the router drops a trailing "/"
      {"GET", missing, "", ""},
      {"GET", "/media/" + hash + ".svg", "", ""},
      {"GET", "/media/" + hash + ".PNG", "", ""},
      {"GET", "/media/" + hash + ".jpeg", "", ""},
      {"GET", "/media/" + hash, "", ""},
      {"GET", "/media/" + hash.substr(1) + ".png", "", ""},
      {"GET", "/media/" + hash + "0.png", "", ""},
      {"GET", "/media/" + hash + ".png.png", "", ""},
      {"GET", "/media/" + std::string(64, 'A') + ".png", "", ""},
      {"GET", "/media/.upload-abcdef", "", ""},
      {"GET", "/media/notes.txt", "", ""},
      {"GET", "/media/..", "", ""},
      {"GET", "/media/%2e%2e%2fetc%2fpasswd", "", ""},
      {"GET", "/media/sub%2f" + hash + ".png", "", ""},
      {"GET", "/media/%36" + hash.substr(1) + ".png", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::string answer = Fetch(server.Port(), c.method, c.path);
    std::size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer;
    // Keeps the "\r\n" of the last header line, so the searches for "\r\nName: value\r\n" below
    // match a header in any position, the last included.
    std::string head = answer.substr(0, end + 2);
    std::string body = answer.substr(end + 4);
    if (c.type.empty()) {
      EXPECT_TRUE(head.starts_with("HTTP/1.1 404 ")) << head;
      EXPECT_EQ(body, "the not-found error");
      // A miss must not carry the year-long cache header, or a client could go on using the 404
      // after an image of that name is stored.
      EXPECT_EQ(head.find("Cache-Control"), std::string::npos) << head;
      continue;
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    EXPECT_NE(head.find("\r\nContent-Type: " + c.type + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nCache-Control: public, max-age=31536000, immutable\r\n"),
              std::string::npos)
        << head;
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
    // HEAD: the GET answer's length, no body.
    const std::size_t length = c.method == "HEAD" ? kPng.size() : c.body.size();
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(length) + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_TRUE(body == c.body);
  }
  // A client that holds the file already hears 304, with the cache headers.
  std::string stamp = Fetch(server.Port(), "GET", png);
  std::size_t at = stamp.find("Last-Modified: ");
  ASSERT_NE(at, std::string::npos);
  // The date starts 15 characters after the header's first letter, the length of "Last-Modified:
  // ", and runs to the end of its line. It goes back unchanged, so it equals the file's time and
  // must give 304.
  std::string since = stamp.substr(at + 15, stamp.find("\r\n", at) - at - 15);
  std::string again = Fetch(server.Port(), "GET", png, "If-Modified-Since: " + since + "\r\n");
  EXPECT_TRUE(again.starts_with("HTTP/1.1 304 ")) << again;
  EXPECT_NE(again.find("immutable"), std::string::npos) << again;

  // Stop has to come first: it lets Listen return, and join waits for exactly that.
  server.Stop();
  serving.join();
}

}  // namespace
}  // namespace quillmere::media
