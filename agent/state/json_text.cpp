#include "state/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "base/text.h"
#include "os/os.h"

namespace zolvane {

namespace {

Json make_raw_number(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawNumberSubtype);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<Json> document() {
    skip_whitespace();
    Json value;
    if (!parse_value(value, 0)) return std::nullopt;
    skip_whitespace();
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

  // The number at the start of the text, which must hold nothing else.
  std::optional<Json> lone_number() {
    Json value;
    if (pos_ == text_.size() || !parse_number(value) || pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  bool consume(char c) {
    if (at_end() || peek() != c) return false;
    ++pos_;
    return true;
  }

  void skip_whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  bool parse_value(Json& out, int depth) {
    if (at_end()) return false;
    switch (peek()) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return parse_number(out);
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool parse_object(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++pos_;
    out = Json::object();
    skip_whitespace();
    if (consume('}')) return true;
    for (;;) {
      std::string key;
      if (at_end() || peek() != '"' || !parse_string(key)) return false;
      skip_whitespace();
      if (!consume(':')) return false;
      skip_whitespace();
      Json value;
      if (!parse_value(value, depth)) return false;
      out[key] = std::move(value);
      skip_whitespace();
      if (consume('}')) return true;
      if (!consume(',')) return false;
      skip_whitespace();
    }
  }

  bool parse_array(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++pos_;
    out = Json::array();
    skip_whitespace();
    if (consume(']')) return true;
    for (;;) {
      Json value;
      if (!parse_value(value, depth)) return false;
      out.push_back(std::move(value));
      skip_whitespace();
      if (consume(']')) return true;
      if (!consume(',')) return false;
      skip_whitespace();
    }
  }

  bool hex4(char32_t& unit) {
    if (text_.size() - pos_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool parse_escape(std::string& out) {
    if (at_end()) return false;
    char c = text_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    char32_t unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      char32_t low = 0;
      if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(out, unit);
    return true;
  }

  bool parse_string(std::string& out) {
    ++pos_;
    while (!at_end()) {
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (!parse_escape(out)) return false;
      } else if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
      } else {
        std::size_t start = pos_;
        if (text::next_code_point(text_, pos_) == text::kInvalid) return false;
        out.append(text_, start, pos_ - start);
      }
    }
    return false;
  }

  bool digits() {
    std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool parse_number(Json& out) {
    std::size_t start = pos_;
    bool negative = consume('-');
    if (consume('0')) {
      // A leading zero stands alone.
    } else if (at_end() || peek() < '1' || peek() > '9' || !digits()) {
      return false;
    }
    bool is_float = false;
    if (consume('.')) {
      if (!digits()) return false;
      is_float = true;
    }
    if (consume('e') || consume('E')) {
      if (!consume('+')) consume('-');
      if (!digits()) return false;
      is_float = true;
    }
    std::string_view token = text_.substr(start, pos_ - start);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (is_float) {
      if (std::optional<double> d = json_number_to_double(token)) {
        out = *d;
        return true;
      }
    } else if (negative) {
      std::int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc()) {
        out = i;
        return true;
      }
    } else {
      std::uint64_t u = 0;
      if (std::from_chars(first, last, u).ec == std::errc()) {
        out = u;
        return true;
      }
    }
    // Only a value outside the type's range fails here.
    out = make_raw_number(token);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// How a writer lays out a document: pretty, one member or element per line
// with a two-space indent, or all on one line with ", " between members.
struct Layout {
  bool pretty;
  std::string_view line_end;  // pretty only
  bool sorted;                // members by key rather than in document order
  text::InvalidUtf8 invalid;
};

class Writer {
 public:
  explicit Writer(Layout layout) : layout_(layout) {}

  std::string write(const Json& doc) {
    value(doc, 0);
    return std::move(out_);
  }

 private:
  void indent(int level) { out_.append(static_cast<std::size_t>(level) * 2, ' '); }

  void string(std::string_view s) { text::append_json_string(out_, s, layout_.invalid); }

  // Between the opening bracket and the first item, and between items.
  void open(int level) {
    if (!layout_.pretty) return;
    out_ += layout_.line_end;
    indent(level + 1);
  }
  void separate(int level) {
    out_ += ',';
    if (layout_.pretty) {
      out_ += layout_.line_end;
      indent(level + 1);
    } else {
      out_ += ' ';
    }
  }
  void close(int level) {
    if (!layout_.pretty) return;
    out_ += layout_.line_end;
    indent(level);
  }

  void object(const Json& v, int level) {
    const auto& members = v.get_ref<const Json::object_t&>();
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<const Json::object_t::value_type*> order;
    order.reserve(members.size());
    for (const auto& member : members) order.push_back(&member);
    if (layout_.sorted) {
      // std::string compares as unsigned bytes: UTF-8 byte order is code-point order.
      std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
    }
    out_ += '{';
    open(level);
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0) separate(level);
      string(order[i]->first);
      out_ += ": ";
      value(order[i]->second, level + 1);
    }
    close(level);
    out_ += '}';
  }

  void array(const Json& v, int level) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    open(level);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) separate(level);
      value(v[i], level + 1);
    }
    close(level);
    out_ += ']';
  }

  void value(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        return;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        out_ += std::to_string(v.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(v.get<std::uint64_t>());
        return;
      case Json::value_t::number_float: {
        double d = v.get<double>();
        if (!std::isfinite(d)) throw std::invalid_argument("JSON text: a float is not finite");
        // nlohmann writes the shortest text that reads back to the same double,
        // and keeps a fraction or exponent so that it reads back as a float.
        out_ += nlohmann::json(d).dump();
        return;
      }
      case Json::value_t::string:
        string(v.get_ref<const std::string&>());
        return;
      case Json::value_t::binary: {
        auto raw = raw_number_text(v);
        if (!raw) throw std::invalid_argument("JSON text: binary data has no JSON form");
        out_ += *raw;
        return;
      }
      case Json::value_t::object:
        object(v, level);
        return;
      case Json::value_t::array:
        array(v, level);
        return;
      case Json::value_t::discarded:
        break;
    }
    throw std::invalid_argument("JSON text: a discarded value has no JSON form");
  }

  std::string out_;
  Layout layout_;
};

}  // namespace

std::optional<double> json_number_to_double(std::string_view number) {
  const std::string text(number);
  const char* end = nullptr;
  double d = os::strtod_c_locale(text.c_str(), &end);
  if (end != text.c_str() + text.size() || std::isinf(d)) return std::nullopt;
  if (d == 0) {
    std::string_view mantissa = number.substr(0, number.find_first_of("eE"));
    if (mantissa.find_first_of("123456789") != std::string_view::npos) return std::nullopt;
  }
  return d;
}

Json raw_number(std::string_view text) {
  if (!Parser(text).lone_number()) throw std::invalid_argument("not a JSON number: " + std::string(text));
  return make_raw_number(text);
}

std::optional<std::string_view> raw_number_text(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kRawNumberSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<Json> parse_json(std::string_view text) {
  // Refused by name because many JSON readers skip a byte-order mark; it is
  // not JSON text and a file that starts with one reads as damaged.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  return Parser(text).document();
}

std::string to_state_text(const Json& doc, std::string_view line_end) {
  return Writer({true, line_end, true, text::InvalidUtf8::kRefuse}).write(doc);
}

std::string to_report_text(const Json& doc) { return Writer({true, "\n", false, text::InvalidUtf8::kRefuse}).write(doc); }

std::string to_request_text(const Json& value) {
  return Writer({false, {}, false, text::InvalidUtf8::kReplace}).write(value);
}

bool is_set(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::object:
    case Json::value_t::array: return !value.empty();
    case Json::value_t::binary: {
      auto text = raw_number_text(value);
      // Only numbers too large or too small for a double are raw: a zero
      // such as "0e999" has no non-zero digit before its exponent.
      return !text || text->find_first_of("123456789") < text->find_first_of("eE");
    }
    case Json::value_t::discarded: return false;
  }
  return false;
}

bool is_set(const Json& doc, std::string_view key) {
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  return it != doc.end() && is_set(*it);
}

}  // namespace zolvane
