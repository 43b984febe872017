// The streaming multipart reader gives the same parts whatever pieces the body arrives in, keeps
// its memory to one buffer, and refuses malformed forms.
#include "core/http/multipart_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/piece_body.h"

namespace tav::http {
namespace {

namespace asio = boost::asio;

using support::PieceBody;

struct Part {
  PartHeader header;
  std::string data;
};

// Every part with its data, or the first error.
errors::Result<std::vector<Part>> ReadAll(BodyStream& body, const std::string& boundary, size_t buffer = 256,
                                          bool skip_data = false) {
  asio::io_context io;
  // The coroutine reaches its captures by reference through this lambda object, so run and the
  // function's arguments must live until io.run() returns. That is why it is a named local and not
  // a temporary.
  auto run = [&]() -> asio::awaitable<errors::Result<std::vector<Part>>> {
    MultipartReader form(body, boundary, buffer);
    std::vector<Part> parts;
    for (;;) {
      auto next = co_await form.NextPart();
      if (!next) co_return errors::Fail(next.error());
      // An empty optional is the normal end of the form, distinct from the error handled above it.
      if (!*next) break;
      Part p{**next, {}};
      // With skip_data the part's data is left unread, and the next NextPart call has to find its
      // way past it.
      while (!skip_data) {
        auto piece = co_await form.ReadChunk();
        if (!piece) co_return errors::Fail(piece.error());
        // An empty piece marks the end of this part's data, so an empty file ends the loop on the
        // first read.
        if (piece->empty()) break;
        p.data.append(piece->data(), piece->size());
      }
      parts.push_back(std::move(p));
    }
    co_return parts;
  };
  auto fut = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  return fut.get();
}

// Builds a well-formed body. The line break after each part's data belongs to the delimiter that
// follows, so the reader must not return it. With no parts, only the closing delimiter remains.
std::string Form(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& parts,
                 const std::string& preamble = "", const std::string& epilogue = "\r\n") {
  std::string body = preamble;
  for (const auto& [head, data] : parts) body += "--" + boundary + "\r\n" + head + "\r\n\r\n" + data + "\r\n";
  return body + "--" + boundary + "--" + epilogue;
}

TEST(MultipartReader, SamePartsWhateverThePieces) {
  const std::string b = "XyZ-boundary";
  // File data that holds near-boundaries and line ends, a large file, a plain field, an empty file.
  std::string big(5000, 'q');
  // Puts a carriage return at every 97th byte. Each could be the start of a delimiter, so the
  // reader must look further before giving it out as data, also where its 256-byte buffer ends.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = '\r';
  // Near misses: the full delimiter followed by one more letter, a delimiter one letter short, and
  // dashes at the very end, right before the real delimiter. All of it is file data.
  const std::string tricky = "a\r\n--XyZ-boundaryX\r\n--XyZ-boundar\r\n-\r\n--";
  const std::string body = Form(
      b,
      {
          {"Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain",
           tricky},
          {"Content-Disposition: form-data; name=\"note\"", "hello"},
          {"content-disposition: form-data; name=\"file\"; filename=\"dir/b.bin\"", big},
          {"Content-Disposition: form-data; name=\"file\"; filename=\"empty\"", ""},
      },
      "preamble text\r\n", "\r\nepilogue");
  // Pieces of one byte split each delimiter and header line at every position, while 100000
  // delivers the whole body at once. The result must be the same.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, size_t{100000}}) {
    SCOPED_TRACE(piece);
    PieceBody stream(body, piece);
    auto parts = ReadAll(stream, b);
    ASSERT_TRUE(parts) << parts.error().Text();
    ASSERT_EQ(parts->size(), 4u);
    EXPECT_EQ((*parts)[0].header.name, "file");
    EXPECT_EQ((*parts)[0].header.filename, "a.txt");
    EXPECT_EQ((*parts)[0].header.content_type, "text/plain");
    EXPECT_EQ((*parts)[0].data, tricky);
    EXPECT_EQ((*parts)[1].header.name, "note");
    EXPECT_EQ((*parts)[1].header.filename, "");
    EXPECT_EQ((*parts)[1].data, "hello");
    // The directory part of a file name is kept as sent, so a caller that builds a path from it
    // has to deal with it.
    EXPECT_EQ((*parts)[2].header.filename, "dir/b.bin");
    EXPECT_EQ((*parts)[2].data, big);
    EXPECT_EQ((*parts)[3].data, "");
    EXPECT_TRUE(stream.Complete()) << "the epilogue is read to the end of the body";
  }
  // Parts left unread are skipped.
  PieceBody stream(body, 7);
  // Skipping needs the same care as reading: the near-delimiters in the first file must not be
  // counted as parts, so the total stays at four.
  auto parts = ReadAll(stream, b, 256, true);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->size(), 4u);
}

TEST(MultipartReader, MalformedForms) {
  const std::string b = "bnd";
  const std::string file = "Content-Disposition: form-data; name=\"file\"; filename=\"f\"";
  // The text tells where the input stopped: before any boundary it is a plain EOF, inside data an
  // unexpected EOF. After a boundary line the reader already expects headers, so a form that
  // merely lacks its closing boundary reports a cut in the part headers. In the last row the
  // padding alone is as long as the header cap, and the other header text takes it over.
  const struct {
    std::string name;
    std::string body;
    std::string error;
  } cases[] = {
      {"no boundary at all", "just some text", "multipart: NextPart: EOF"},
      {"empty body", "", "multipart: NextPart: EOF"},
      {"cut inside the data", "--bnd\r\n" + file + "\r\n\r\nsome data",
       "multipart: NextPart: unexpected EOF"},
      {"cut inside the headers", "--bnd\r\nContent-Disposition: form",
       "multipart: NextPart: unexpected EOF in part headers"},
      {"no closing boundary", "--bnd\r\n" + file + "\r\n\r\ndata\r\n--bnd\r\n",
       "multipart: NextPart: unexpected EOF in part headers"},
      {"garbage after the boundary", "--bnd junk\r\n" + file + "\r\n\r\nx\r\n--bnd--",
       "multipart: NextPart: malformed boundary line"},
      {"header line without a colon", "--bnd\r\nNo colon here\r\n\r\nx\r\n--bnd--",
       "multipart: NextPart: malformed MIME header line"},
      {"header lines over the cap",
       "--bnd\r\n" + file + "\r\nX-Pad: " + std::string(MultipartReader::kMaxPartHeaderBytes, 'p') +
           "\r\n\r\nx\r\n--bnd--",
       "multipart: NextPart: part headers too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error, like the parts, must not depend on how the body is cut up.
    for (size_t piece : {size_t{1}, size_t{100000}}) {
      PieceBody stream(c.body, piece);
      auto parts = ReadAll(stream, b);
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error().Text(), c.error);
    }
  }
  // The body's own failure comes through as it is.
  PieceBody failing("--bnd\r\n" + file + "\r\n\r\npartial", 5, errors::Error::New("unexpected EOF"));
  auto parts = ReadAll(failing, b);
  ASSERT_FALSE(parts);
  // The missing "multipart: NextPart:" prefix tells a failed body apart from a form that simply
  // ends too early.
  EXPECT_EQ(parts.error().Text(), "unexpected EOF");
}

TEST(MultipartReader, TransportPaddingAndAnEmptyForm) {
  // Blanks and tabs between the boundary and the line end are ignored, whereas other text there,
  // as in "--bnd junk", is malformed. The closing delimiter also needs no line break after it.
  PieceBody padded("--bnd \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--bnd--", 2);
  auto parts = ReadAll(padded, "bnd");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].data, "v");

  // A closing delimiter alone is a valid form with no parts, unlike an empty body, which is an EOF
  // error.
  PieceBody empty("--bnd--\r\n", 4);
  parts = ReadAll(empty, "bnd");
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->empty());
}

}  // namespace
}  // namespace tav::http
