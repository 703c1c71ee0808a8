// Each library of the Windows cache, exercised through the calls the agent
// depends on, in a program built with the mingw-w64 toolchain file and run
// under Wine.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unicode/uidna.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

using ::testing::HasSubstr;

namespace {

// Converts into a fixed 64 units, then cuts the string to the length ICU reports. Longer text sets
// U_BUFFER_OVERFLOW_ERROR, which fails the test without ending it.
std::u16string utf16(const char* utf8) {
  std::u16string out(64, u'\0');
  std::int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<std::int32_t>(out.size()), &len, utf8, -1, &err);
  EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// The inverse of utf16(), with room for 256 bytes. The source's length is passed, so an embedded
// null would not end it.
std::string utf8(const std::u16string& s) {
  std::string out(256, '\0');
  std::int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &len, reinterpret_cast<const UChar*>(s.data()),
              static_cast<std::int32_t>(s.size()), &err);
  EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace

TEST(Sqlite, InMemoryDatabaseRunsAQueryAndIsThreadSafe) {
  // Zero means SQLite was compiled with its mutexes left out.
  EXPECT_NE(sqlite3_threadsafe(), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE urls(url TEXT); INSERT INTO urls VALUES ('a'), ('bb'), ('ccc');", nullptr,
                         nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_stmt* stmt = nullptr;
  // One row comes back for the three inserted: the texts joined by '+', and their lengths 1 + 2 +
  // 3 = 6.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT group_concat(url, '+'), sum(length(url)) FROM urls", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // The text belongs to the statement, so it is compared before sqlite3_finalize.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "a+bb+ccc");
  EXPECT_EQ(sqlite3_column_int(stmt, 1), 6);
  sqlite3_finalize(stmt);
  // Closing returns SQLITE_BUSY while a statement is still open, so this also checks that none is
  // left.
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

TEST(Curl, TlsIsSchannelAndOnlyHttpIsBuiltIn) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_THAT(info->ssl_version, HasSubstr("Schannel"));
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
  std::vector<std::string> protocols;
  // The protocol list ends with a null pointer.
  for (const char* const* p = info->protocols; *p; ++p) protocols.emplace_back(*p);
  // Order is free but the set is exact: one protocol more or fewer fails.
  EXPECT_THAT(protocols, ::testing::UnorderedElementsAre("http", "https"));
}

TEST(Curl, FetchesFromALocalServer) {
  const char* url = std::getenv("ZOLVANE_SMOKE_URL");
  if (!url || !*url) GTEST_SKIP() << "ZOLVANE_SMOKE_URL is not set";
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // The + turns the lambda into a plain function pointer, which a variadic call such as
  // curl_easy_setopt needs.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) -> size_t {
    // The data has no terminator and may arrive in several pieces, so it is appended by length.
    static_cast<std::string*>(user)->append(data, size * n);
    // Any other count makes curl abort the transfer with a write error.
    return size * n;
  });
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Cleaned up before the assertions, so that a failed transfer still releases the handle; rc,
  // status and body no longer need it.
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(status, 200);
  // Without this variable only the transfer and its status are checked.
  const char* expected = std::getenv("ZOLVANE_SMOKE_BODY");
  if (expected) EXPECT_EQ(body, expected);
}

// Both services below read their tables from ICU's data library: a missing or
// empty data library fails them with U_FILE_ACCESS_ERROR or
// U_MISSING_RESOURCE_ERROR.
TEST(Icu, NfkcNormalisationUsesTheData) {
  UErrorCode err = U_ZERO_ERROR;
  // ICU owns this shared instance, so it is not closed here.
  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&err);
  ASSERT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"\xEF\xAC\x81le", "file"},            // U+FB01 ligature fi
                        Case{"\xEF\xBC\xA1\xEF\xBC\xA2", "AB"},    // fullwidth A B
                        Case{"e\xCC\x81", "\xC3\xA9"},             // e + combining acute
                        Case{"\xE2\x91\xA0", "1"}}) {              // circled digit one
    std::u16string src = utf16(c.in);
    std::u16string dst(64, u'\0');
    // ICU functions return at once when the code passed in already holds a failure, so it is reset
    // before the call.
    err = U_ZERO_ERROR;
    std::int32_t len = unorm2_normalize(nfkc, reinterpret_cast<const UChar*>(src.data()),
                                        static_cast<std::int32_t>(src.size()), reinterpret_cast<UChar*>(dst.data()),
                                        static_cast<std::int32_t>(dst.size()), &err);
    ASSERT_TRUE(U_SUCCESS(err)) << c.in << ": " << u_errorName(err);
    dst.resize(static_cast<std::size_t>(len));
    EXPECT_EQ(utf8(dst), c.out) << c.in;
  }
}

TEST(Icu, IdnaToAsciiAndRootLowerCase) {
  UErrorCode err = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
  ASSERT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  char ascii[128] = {};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // The literal is split because a hex escape takes every hex digit that follows: the "c" would
  // otherwise join \xBC.
  std::int32_t len = uidna_nameToASCII_UTF8(idna, "B\xC3\xBC" "cher.Example", -1, ascii, sizeof ascii, &info, &err);
  uidna_close(idna);
  ASSERT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  // Faults in the name itself are reported here and not through err, so both are checked.
  EXPECT_EQ(info.errors, 0u);
  EXPECT_EQ(std::string(ascii, static_cast<std::size_t>(len)), "xn--bcher-kva.example");

  std::u16string upper = utf16("\xC3\x80" "BC\xCE\xA3");  // À B C Σ
  std::u16string lower(32, u'\0');
  err = U_ZERO_ERROR;
  // Lowercasing depends on context: a Σ that ends a word after a letter becomes ς, elsewhere σ.
  // Mapping each character alone would miss this.
  len = u_strToLower(reinterpret_cast<UChar*>(lower.data()), static_cast<std::int32_t>(lower.size()),
                     reinterpret_cast<const UChar*>(upper.data()), static_cast<std::int32_t>(upper.size()), "", &err);
  ASSERT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  lower.resize(static_cast<std::size_t>(len));
  EXPECT_EQ(utf8(lower), "\xC3\xA0" "bc\xCF\x82");  // final sigma
}

TEST(Runtime, ThreadsAndJson) {
  std::mutex m;
  std::vector<int> seen;
  {
    // A jthread joins when destroyed, so the end of this block waits for all four threads and seen
    // can then be read without the lock.
    std::vector<std::jthread> threads;
    // i is captured by value, since the loop changes it while the threads run.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] {
      std::lock_guard lock(m);
      seen.push_back(i);
    });
  }
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre(0, 1, 2, 3));
  nlohmann::json j = nlohmann::json::parse(R"({"url":"https://b\u00fccher.example/","n":[1,2]})");
  EXPECT_EQ(j["url"].get<std::string>(), "https://b\xC3\xBC" "cher.example/");
  EXPECT_EQ(j.dump(), R"({"n":[1,2],"url":"https://bücher.example/"})");
}
