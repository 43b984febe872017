/*
 * Converts between RESP bytes and the Reply value in both directions. Bytes from a server go into
 * ReplyParser::Feed, Next takes out each completed hiredis reply, and FromHiredis copies it into a
 * Reply that owns its data; the As accessors then check the type and convert. EncodeCommand and
 * Encode produce the bytes of requests and replies. Array sizes are bounded by replacing one
 * callback of hiredis's reader. A parser that has met a protocol error stays failed, because the
 * reader keeps its error.
 */
#include "pkg/qredis/reply.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <charconv>
#include <stdexcept>

#include "pkg/qredis/redis_error.h"
#include "core/strings/strings.h"

namespace tav::qredis {

Reply Reply::Status(std::string text) {
  Reply r;
  r.type_ = Type::kStatus;
  r.str_ = std::move(text);
  return r;
}

Reply Reply::Err(std::string text) {
  Reply r;
  r.type_ = Type::kError;
  r.str_ = std::move(text);
  return r;
}

Reply Reply::Integer(int64_t n) {
  Reply r;
  r.type_ = Type::kInteger;
  r.int_ = n;
  return r;
}

Reply Reply::String(std::string bytes) {
  Reply r;
  r.type_ = Type::kString;
  r.str_ = std::move(bytes);
  return r;
}

Reply Reply::Array(std::vector<Reply> elements) {
  Reply r;
  r.type_ = Type::kArray;
  r.elements_ = std::move(elements);
  return r;
}

// Recurses once per nesting level of arrays; a null pointer, at the top or as an element, gives
// nil.
Reply Reply::FromHiredis(const redisReply* r) {
  if (r == nullptr) return Nil();
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      return Status(std::string(r->str, r->len));
    case REDIS_REPLY_ERROR:
      return Err(std::string(r->str, r->len));
    case REDIS_REPLY_INTEGER:
      return Integer(r->integer);
    case REDIS_REPLY_STRING:
      // The length is passed along because the bytes may contain zeros.
      return String(std::string(r->str, r->len));
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elements;
      elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) elements.push_back(FromHiredis(r->element[i]));
      return Array(std::move(elements));
    }
    // REDIS_REPLY_NIL lands here, as does every type without a case above.
    default:
      return Nil();
  }
}

errors::Error Reply::AsError() const {
  if (type_ != Type::kError) return {};
  return ServerError(str_);
}

// The accessors call this once their own types are ruled out. Error and nil are tested first so
// that callers can tell a server error or a missing value from a reply of the wrong type.
errors::Error Reply::Unexpected(std::string_view want) const {
  if (type_ == Type::kError) return ServerError(str_);
  if (type_ == Type::kNil) return NilError();
  return errors::Error::New(
      fmt::format("redis: unexpected reply {} where {} was expected", Describe(), want));
}

errors::Result<std::string> Reply::AsString() const {
  if (type_ == Type::kString || type_ == Type::kStatus) return str_;
  return errors::Fail(Unexpected("a string"));
}

errors::Result<int64_t> Reply::AsInteger() const {
  if (type_ == Type::kInteger) return int_;
  if (type_ == Type::kString) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(str_.data(), str_.data() + str_.size(), n);
    // The whole string has to be consumed: "42" gives 42, while "42x" stops before the end and an
    // overflowing number sets ec, and both of those fail.
    if (ec == std::errc() && end == str_.data() + str_.size() && !str_.empty()) return n;
    return errors::Fail(fmt::format("redis: cannot read {} as an integer", strings::Quote(str_)));
  }
  return errors::Fail(Unexpected("an integer"));
}

errors::Result<double> Reply::AsDouble() const {
  if (type_ == Type::kInteger) return static_cast<double>(int_);
  if (type_ == Type::kString || type_ == Type::kStatus) {
    // Scores come back as "inf"/"-inf" for infinite values, which from_chars reads.
    double d = 0;
    auto [end, ec] = std::from_chars(str_.data(), str_.data() + str_.size(), d);
    if (ec == std::errc() && end == str_.data() + str_.size() && !str_.empty()) return d;
    return errors::Fail(fmt::format("redis: cannot read {} as a number", strings::Quote(str_)));
  }
  return errors::Fail(Unexpected("a number"));
}

errors::Result<bool> Reply::AsBool() const {
  if (type_ == Type::kInteger) return int_ != 0;
  // Any status but OK is false rather than an error, whereas a string reply fails, even "1".
  if (type_ == Type::kStatus) return str_ == "OK";
  return errors::Fail(Unexpected("an integer"));
}

errors::Result<std::vector<std::string>> Reply::AsStrings() const {
  if (type_ != Type::kArray) return errors::Fail(Unexpected("an array"));
  std::vector<std::string> out;
  out.reserve(elements_.size());
  for (const Reply& e : elements_) {
    auto s = e.AsString();
    // One bad element fails the whole conversion and discards those already converted.
    if (!s) return errors::Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

errors::Result<std::map<std::string, std::string>> Reply::AsStringMap() const {
  auto flat = AsStrings();
  if (!flat) return errors::Fail(flat.error());
  if (flat->size() % 2 != 0) return errors::Fail("redis: odd number of elements in a field/value reply");
  std::map<std::string, std::string> out;
  // {a, 1, b, 2} gives a=1 at i=0 and b=2 at i=2; a repeated field keeps its last value.
  for (size_t i = 0; i + 1 < flat->size(); i += 2) out[(*flat)[i]] = std::move((*flat)[i + 1]);
  return out;
}

std::string Reply::Encode() const {
  switch (type_) {
    case Type::kNil:
      // This is the null bulk string; a nil that arrived as a null array is written in this form
      // too.
      return "$-1\r\n";
    case Type::kStatus:
      return fmt::format("+{}\r\n", str_);
    case Type::kError:
      return fmt::format("-{}\r\n", str_);
    case Type::kInteger:
      return fmt::format(":{}\r\n", int_);
    case Type::kString:
      // The size prefix lets the bytes contain CR LF themselves; "ab" becomes $2\r\nab\r\n.
      return fmt::format("${}\r\n{}\r\n", str_.size(), str_);
    case Type::kArray: {
      std::string out = fmt::format("*{}\r\n", elements_.size());
      for (const Reply& e : elements_) out += e.Encode();
      return out;
    }
  }
  return {};
}

std::string Reply::Describe() const {
  switch (type_) {
    case Type::kNil:
      return "nil";
    case Type::kStatus:
      return "status " + strings::Quote(str_);
    case Type::kError:
      return "error " + strings::Quote(str_);
    case Type::kInteger:
      return fmt::format("integer {}", int_);
    case Type::kString:
      return "string " + strings::Quote(str_);
    case Type::kArray:
      return fmt::format("array of {}", elements_.size());
  }
  return {};
}

// Fields a type does not use keep their defaults, so comparing all of them works for every type. A
// status OK and a string OK differ by type.
bool operator==(const Reply& a, const Reply& b) {
  return a.type_ == b.type_ && a.str_ == b.str_ && a.int_ == b.int_ && a.elements_ == b.elements_;
}

// Passes explicit lengths, so arguments may hold zero bytes. {GET, k} becomes
// *2\r\n$3\r\nGET\r\n$1\r\nk\r\n.
std::string EncodeCommand(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  argv.reserve(args.size());
  argvlen.reserve(args.size());
  for (const std::string& a : args) {
    argv.push_back(a.data());
    argvlen.push_back(a.size());
  }
  char* target = nullptr;
  int len = redisFormatCommandArgv(&target, static_cast<int>(args.size()), argv.data(), argvlen.data());
  if (len < 0 || target == nullptr) throw std::bad_alloc();
  // The buffer belongs to hiredis's allocator, so it is copied and then handed back through
  // redisFreeCommand.
  std::string out(target, static_cast<size_t>(len));
  redisFreeCommand(target);
  return out;
}

namespace {

// hiredis's own reply objects, with arrays over ReplyParser::kMaxElements refused (the reader then
// stops with an error); the reader's private data is the parser's refused_elements_.
void* (*default_create_array)(const redisReadTask*, int) = nullptr;

void* CreateBoundedArray(const redisReadTask* task, int elements) {
  // An array of exactly kMaxElements, 16777216, still passes. For a larger one the size is noted
  // before null is returned, since the reader itself would report only an allocation failure.
  if (elements > ReplyParser::kMaxElements) {
    if (task->privdata != nullptr) *static_cast<int64_t*>(task->privdata) = elements;
    return nullptr;
  }
  return default_create_array(task, elements);
}

redisReplyObjectFunctions* BoundedFunctions() {
  // A temporary reader supplies hiredis's default callbacks, and only createArray is replaced. The
  // initialiser runs once and sets default_create_array before any reader that uses
  // CreateBoundedArray exists.
  static redisReplyObjectFunctions functions = [] {
    redisReader* probe = redisReaderCreate();
    if (probe == nullptr) throw std::bad_alloc();
    redisReplyObjectFunctions f = *probe->fn;
    redisReaderFree(probe);
    default_create_array = f.createArray;
    f.createArray = CreateBoundedArray;
    return f;
  }();
  return &functions;
}

}  // namespace

ReplyParser::ReplyParser() : reader_(redisReaderCreateWithFunctions(BoundedFunctions())) {
  if (reader_ == nullptr) throw std::bad_alloc();
  // The reader keeps this address, so copying or moving the parser would leave it pointing into
  // the old object.
  reader_->privdata = &refused_elements_;
}

ReplyParser::~ReplyParser() { redisReaderFree(reader_); }

errors::Error ReplyParser::ProtocolError() const {
  // A nonzero count means CreateBoundedArray stopped the reader, and the size explains more than
  // errstr would.
  if (refused_elements_ > 0) {
    return errors::Error::New(fmt::format("redis: protocol error: an array of {} elements, over the limit of {}",
                                          refused_elements_, kMaxElements));
  }
  return errors::Error::New(fmt::format("redis: protocol error: {}", reader_->errstr));
}

errors::Error ReplyParser::Feed(std::string_view bytes) {
  // The reader copies the bytes into its own buffer, so the view need not outlive the call.
  if (redisReaderFeed(reader_, bytes.data(), bytes.size()) != REDIS_OK) return ProtocolError();
  return {};
}

errors::Result<std::optional<Reply>> ReplyParser::Next() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK) return errors::Fail(ProtocolError());
  // No error and no object means the reply is incomplete, and the bytes so far stay in the reader.
  // One Feed may complete several replies, so a caller repeats Next until it gives nullopt.
  if (raw == nullptr) return std::optional<Reply>();
  // Frees the hiredis tree once it is copied, also when the copying throws.
  std::unique_ptr<redisReply, void (*)(void*)> owned(static_cast<redisReply*>(raw), freeReplyObject);
  return std::optional<Reply>(Reply::FromHiredis(owned.get()));
}

}  // namespace tav::qredis
