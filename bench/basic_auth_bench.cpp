// The credential check's time must not depend on where a wrong password
// differs from the stored one, nor on its length. Each case checks one
// password against the stored one; compare the cases' times side by side. The
// plain string comparison is there to show the benchmark can see the
// difference when there is one.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>

#include "platform/http/basic_auth.hpp"

namespace {

using platform::http::detail::CredentialCheck;

std::string Stored(std::size_t size) {
  std::string s(size, 'p');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

enum Case { kRight, kFirstByte, kLastByte, kShorter, kLonger };

std::string Given(const std::string& stored, Case c) {
  std::string g = stored;
  switch (c) {
    case kRight:
      break;
    case kFirstByte:
      g.front() ^= 1;
      break;
    case kLastByte:
      g.back() ^= 1;
      break;
    case kShorter:
      g.pop_back();
      break;
    case kLonger:
      g.push_back('x');
      break;
  }
  return g;
}

void CredentialCheckRun(benchmark::State& state, std::size_t size, Case c) {
  const std::string stored = Stored(size);
  const std::string given = Given(stored, c);
  const CredentialCheck check(std::map<std::string, std::string>{{"admin", stored}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(check.Accepts("admin", given));
  }
}

// The same header as a browser sends it, parsed and checked.
void AuthorizationHeaderRun(benchmark::State& state, std::size_t size, Case c) {
  const std::string stored = Stored(size);
  const std::string given = Given(stored, c);
  const CredentialCheck check(std::map<std::string, std::string>{{"admin", stored}});
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain = "admin:" + given;
  std::string header = "Basic ";
  for (std::size_t i = 0; i < plain.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(plain[i]) << 16;
    if (i + 1 < plain.size()) v |= static_cast<unsigned char>(plain[i + 1]) << 8;
    if (i + 2 < plain.size()) v |= static_cast<unsigned char>(plain[i + 2]);
    header += kAlphabet[(v >> 18) & 63];
    header += kAlphabet[(v >> 12) & 63];
    header += i + 1 < plain.size() ? kAlphabet[(v >> 6) & 63] : '=';
    header += i + 2 < plain.size() ? kAlphabet[v & 63] : '=';
  }
  for (auto _ : state) {
    auto creds = platform::http::detail::ParseBasicAuthorization(header);
    benchmark::DoNotOptimize(creds && check.Accepts(creds->user, creds->password));
  }
}

// What the check must not be: a plain comparison stops at the first
// difference.
void PlainStringCompareRun(benchmark::State& state, std::size_t size, Case c) {
  const std::string stored = Stored(size);
  const std::string given = Given(stored, c);
  for (auto _ : state) {
    benchmark::DoNotOptimize(stored == given);
    benchmark::ClobberMemory();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, Case> cases[] = {{"right", kRight},
                                                {"first_byte_wrong", kFirstByte},
                                                {"last_byte_wrong", kLastByte},
                                                {"one_byte_shorter", kShorter},
                                                {"one_byte_longer", kLonger}};
  const std::pair<const char*, void (*)(benchmark::State&, std::size_t, Case)> runs[] = {
      {"CredentialCheck", CredentialCheckRun},
      {"AuthorizationHeader", AuthorizationHeaderRun},
      {"PlainStringCompare", PlainStringCompareRun}};
  for (const auto& [run_name, run] : runs) {
    for (std::size_t size : {16, 4096}) {
      for (const auto& [case_name, c] : cases) {
        const std::string name =
            std::string(run_name) + "/" + std::to_string(size) + "/" + case_name;
        benchmark::RegisterBenchmark(name.c_str(), run, size, c);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
