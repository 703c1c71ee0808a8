// Throughput of redact_url + extract_domain (both run on every URL read) over a
// deterministic, generated corpus of realistic URLs, per class and mixed.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "history/pii.h"

namespace {

using Generator = std::string (*)(std::mt19937&);

std::string pick(std::mt19937& rng, const std::vector<std::string>& options) {
  return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(rng)];
}

std::string word(std::mt19937& rng, int min_len, int max_len) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  int len = std::uniform_int_distribution<int>(min_len, max_len)(rng);
  std::string out;
  for (int i = 0; i < len; ++i) out.push_back(kLetters[std::uniform_int_distribution<int>(0, 25)(rng)]);
  return out;
}

std::string hex(std::mt19937& rng, int len) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < len; ++i) out.push_back(kHex[std::uniform_int_distribution<int>(0, 15)(rng)]);
  return out;
}

std::string number(std::mt19937& rng, int lo, int hi) {
  return std::to_string(std::uniform_int_distribution<int>(lo, hi)(rng));
}

std::string slug(std::mt19937& rng) {
  std::string out = word(rng, 3, 9);
  for (int i = std::uniform_int_distribution<int>(2, 7)(rng); i > 0; --i) out.append("-").append(word(rng, 2, 10));
  return out;
}

std::string plain_article(std::mt19937& rng) {
  return pick(rng, {"https://www.", "https://", "http://"}) + word(rng, 4, 12) +
         pick(rng, {".com", ".co.uk", ".de", ".org", ".news"}) + "/" + number(rng, 2015, 2025) + "/" +
         number(rng, 1, 12) + "/" + pick(rng, {"politics", "tech", "sport", "culture", "science"}) + "/" + slug(rng) +
         pick(rng, {".html", "", "/", "?ref=home", "?page=2"});
}

std::string search_with_sensitive(std::mt19937& rng) {
  return pick(rng, {"https://www.google.com/search", "https://duckduckgo.com/", "https://shop.example.com/find"}) +
         "?q=" + word(rng, 3, 8) + "+" + word(rng, 3, 8) + "&" +
         pick(rng, {"email=", "user_email=", "phone=%2B44", "zip=", "sessionid=", "token="}) + word(rng, 4, 10) +
         pick(rng, {"%40gmail.com", "", "x"}) + "&hl=en&source=hp&ei=" + hex(rng, 22) + "&uact=5";
}

std::string long_tracking(std::mt19937& rng) {
  return "https://click." + word(rng, 5, 10) + ".com/t/" + hex(rng, 12) +
         "?utm_source=newsletter&utm_medium=" + pick(rng, {"cpc", "social", "mail"}) + "&utm_campaign=" + slug(rng) +
         "&utm_content=" + word(rng, 6, 12) + "&fbclid=IwAR" + hex(rng, 60) + "&gclid=" + hex(rng, 40) +
         "&mc_cid=" + hex(rng, 10) + "&redirect=https%3A%2F%2Fwww." + word(rng, 5, 10) + ".com%2F" + slug(rng) +
         "%3Fa%3D1%26b%3D2" + pick(rng, {"", "&guid=" + hex(rng, 32), "&_hsenc=p2AN" + hex(rng, 40)});
}

std::string email_in_path_and_query(std::mt19937& rng) {
  std::string user = word(rng, 3, 8) + pick(rng, {".", "_", ""}) + word(rng, 3, 8);
  std::string domain = word(rng, 4, 9) + pick(rng, {".com", ".org", ".co.uk"});
  return "https://mail." + word(rng, 4, 8) + ".com/u/" + number(rng, 0, 3) + "/" + user + "@" + domain +
         "/inbox?view=" + pick(rng, {"pt", "cv", "all"}) + "&to=" + word(rng, 3, 8) + "@" + domain +
         "&th=" + hex(rng, 16);
}

std::string fragment_pairs(std::mt19937& rng) {
  return "https://app." + word(rng, 4, 9) + ".io/oauth/callback" + pick(rng, {"", "?next=%2Fhome"}) +
         "#access_token=" + hex(rng, 40) + "&token_type=Bearer&expires_in=3600&state=" + hex(rng, 16) +
         "&scope=read+write";
}

std::string non_ascii(std::mt19937& rng) {
  return pick(rng,
              {"https://de.wikipedia.org/wiki/Stra%C3%9Fe_" + word(rng, 3, 8),
               "https://b\xC3\xBC"
               "cher.de/kategorie/\xC3\xA4pfel-und-birnen/" +
                   number(rng, 1, 999),
               "https://\xE4\xBE\x8B\xE3\x81\x88.jp/\xE3\x83\x91\xE3\x82\xB9/" + word(rng, 3, 8) + "?q=\xE6\x97\xA5",
               "https://www.caf\xC3\xA9-" + word(rng, 3, 6) + ".fr/menu/cr\xC3\xAApes?prix=" + number(rng, 1, 30),
               "https://\xD1\x81\xD0\xB0\xD0\xB9\xD1\x82.\xD1\x80\xD1\x84/\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBE\xD1"
               "\x81\xD1\x82\xD0\xB8/" +
                   number(rng, 1, 9999)});
}

std::vector<std::string> corpus(Generator gen, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> urls;
  for (int i = 0; i < 4096; ++i) urls.push_back(gen(rng));
  return urls;
}

// Weights of the classes in the mix, out of 100.
const std::array<std::pair<Generator, int>, 6> kMix = {{
    {plain_article, 40},
    {search_with_sensitive, 15},
    {long_tracking, 15},
    {email_in_path_and_query, 10},
    {fragment_pairs, 10},
    {non_ascii, 10},
}};

std::vector<std::string> mixed_corpus() {
  std::mt19937 rng(7);
  std::vector<std::string> urls;
  std::uniform_int_distribution<int> roll(0, 99);
  for (int i = 0; i < 8192; ++i) {
    int r = roll(rng);
    for (const auto& [gen, weight] : kMix) {
      if (r < weight) {
        urls.push_back(gen(rng));
        break;
      }
      r -= weight;
    }
  }
  return urls;
}

void run(benchmark::State& state, const std::vector<std::string>& urls) {
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string& url = urls[i];
    benchmark::DoNotOptimize(zolvane::pii::redact_url(url));
    benchmark::DoNotOptimize(zolvane::pii::extract_domain(url));
    bytes += url.size();
    if (++i == urls.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_PlainArticle(benchmark::State& s) {
  static const auto urls = corpus(plain_article, 1);
  run(s, urls);
}
void BM_SearchWithSensitiveParams(benchmark::State& s) {
  static const auto urls = corpus(search_with_sensitive, 2);
  run(s, urls);
}
void BM_LongTracking(benchmark::State& s) {
  static const auto urls = corpus(long_tracking, 3);
  run(s, urls);
}
void BM_EmailInPathAndQuery(benchmark::State& s) {
  static const auto urls = corpus(email_in_path_and_query, 4);
  run(s, urls);
}
void BM_FragmentPairs(benchmark::State& s) {
  static const auto urls = corpus(fragment_pairs, 5);
  run(s, urls);
}
void BM_NonAscii(benchmark::State& s) {
  static const auto urls = corpus(non_ascii, 6);
  run(s, urls);
}
void BM_Mix(benchmark::State& s) {
  static const auto urls = mixed_corpus();
  run(s, urls);
}

// The mixed corpus through the single entry point a history reader uses,
// into the same two strings throughout.
void BM_MixBothAtOnce(benchmark::State& state) {
  static const auto urls = mixed_corpus();
  std::string redacted, domain;
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string& url = urls[i];
    zolvane::pii::redact_url_and_domain(url, redacted, domain);
    benchmark::DoNotOptimize(redacted.data());
    benchmark::DoNotOptimize(domain.data());
    bytes += url.size();
    if (++i == urls.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_PlainArticle);
BENCHMARK(BM_SearchWithSensitiveParams);
BENCHMARK(BM_LongTracking);
BENCHMARK(BM_EmailInPathAndQuery);
BENCHMARK(BM_FragmentPairs);
BENCHMARK(BM_NonAscii);
BENCHMARK(BM_Mix);
BENCHMARK(BM_MixBothAtOnce);

}  // namespace

BENCHMARK_MAIN();
