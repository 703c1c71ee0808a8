// Every test program does what main does before any request: libcurl's
// global set-up once, before threads start, and SIGPIPE ignored where there
// is one.
#include <curl/curl.h>
#include <signal.h>

#include <gtest/gtest.h>

namespace {

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
#ifdef SIGPIPE
    signal(SIGPIPE, SIG_IGN);
#endif
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  void TearDown() override { curl_global_cleanup(); }
};

[[maybe_unused]] auto* const curl_environment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace
