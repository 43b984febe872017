#include "core/http/urlencoded.h"

#include <gtest/gtest.h>

#include <boost/url/params_encoded_view.hpp>
#include <boost/url/parse_query.hpp>
#include <cctype>

namespace tav::http {
namespace {

// Boost.URL's own reading of a query, decoded as forms are ('+' a blank): what the one-pass reader
// must agree with, parameter for parameter, or fail where it fails.
struct Reference {
  bool ok = false;
  FormValues values;
};

Reference Read(const std::string& text) {
  Reference r;
  if (text.empty()) {
    r.ok = true;
    return r;
  }
  auto parsed = boost::urls::parse_query(boost::urls::string_view(text.data(), text.size()));
  if (!parsed) return r;
  r.ok = true;
  auto decode = [](boost::urls::pct_string_view v) {
    std::string out;
    for (char c : v.decode(boost::urls::encoding_opts(/*space_as_plus=*/true))) out += c;
    return out;
  };
  for (auto p : *parsed) {
    if (p.key.empty()) continue;
    std::string key = decode(p.key);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.values.emplace_back(key, p.has_value ? decode(p.value) : std::string());
  }
  return r;
}

TEST(UrlEncodedTest, AgreesWithBoostUrl) {
  const std::string cases[] = {
      "",
      "a=1",
      "A=1&b=two+words",
      "data=%7B%22k%22%3A%5B1%2C2%5D%7D",  // a JSON document, fully escaped
      "data={\"k\":[1,2]}",                // ...and unescaped: not a query
      "a=%2B%20%25&%41B=x",                // escaped '+', blank, '%'; an escaped key
      "a=1&&b=2&=skipped&c",               // empty parameters, an empty key, no '='
      "a=1=2&b==",                         // '=' inside a value
      "k=/path?x:y@z!$'()*,;~-._",         // every character a query keeps as it is
      "a=%zz",                             // bad escapes
      "a=%4",
      "a=1%",
      "a=b c",  // characters a query may not hold
      "a=b#c",
      "a=1&b=2&c=x y",  // a fault after good parameters: those are not kept either
      "a=[1]&B=%41",    // brackets, which the one pass leaves to Boost.URL
      "a=%C3%A9%E4%B8%AD",       // UTF-8 through escapes
      std::string("a=b\0c", 5),  // a NUL
      "a=\xC3\xA9",              // raw bytes beyond ASCII
  };
  for (const auto& text : cases) {
    const Reference want = Read(text);
    FormValues got{{"before", "kept"}};
    const errors::Error err = AppendUrlEncoded(text, got);
    ASSERT_EQ(!err, want.ok) << text << ": " << (err ? err.Text() : "accepted");
    FormValues expect{{"before", "kept"}};
    if (want.ok) expect.insert(expect.end(), want.values.begin(), want.values.end());
    EXPECT_EQ(got, expect) << text;  // on failure nothing is appended
    if (err) {
      EXPECT_TRUE(err.Text().starts_with("invalid form encoding: ")) << err.Text();
    }
  }
}

}  // namespace
}  // namespace tav::http
