// The layout a reader gives a message: the pieces of its body and the parts it lists, for the
// structures real mail has.
#include "engine/mime/MessageLayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/mime/MimePartContent.h"
#include "engine/mime/testing/TestMessages.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using testing::ParseMessage;

// A piece or part by its text content, with a mark for its kind: "T:" text, "F:" formatted, "I:"
// image.
std::string Describe(GMimePart* part) {
  std::string text = GetDecodedPartText(part, false);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::vector<std::string> Pieces(const std::vector<BodyPiece>& pieces) {
  std::vector<std::string> out;
  for (const BodyPiece& piece : pieces) {
    const char* mark = piece.kind == BodyPiece::kText ? "T:" : piece.kind == BodyPiece::kFormatted ? "F:" : "I:";
    out.push_back(mark + Describe(piece.part.get()));
  }
  return out;
}

std::vector<std::string> Parts(const std::vector<GObjectHandle<GMimePart>>& parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.push_back(Describe(part.get()));
  return out;
}

// A multipart of the given subtype and boundary around the parts.
std::string Multipart(const std::string& subtype, const std::vector<std::string>& parts,
                      const std::string& parameters = "") {
  static int boundaries = 0;
  const std::string boundary = "b" + std::to_string(++boundaries);
  std::string text = "Content-Type: multipart/" + subtype + "; boundary=" + boundary + parameters + "\n\n";
  for (const std::string& part : parts) text += "--" + boundary + "\n" + part + "\n";
  return text + "--" + boundary + "--\n";
}

std::string Leaf(const std::string& type, const std::string& body, const std::string& headers = "") {
  return "Content-Type: " + type + "\n" + headers + "\n" + body;
}

MessageLayout Lay(const std::string& top) {
  GObjectHandle<GMimeMessage> message = ParseMessage("Subject: s\nMIME-Version: 1.0\n" + top);
  return LayOutMessage(message.get());
}

TEST(MessageLayout, WhatAReaderShowsAsTheBody) {
  const std::string text = Leaf("text/plain", "plain");
  const std::string html = Leaf("text/html", "<p>html</p>");
  const std::string image = Leaf("image/png", "png", "Content-Disposition: inline; filename=a.png\n");
  const struct {
    const char* name;
    std::string top;
    std::vector<std::string> plain;
    std::vector<std::string> html;
    bool formatted;
    std::vector<std::string> inlineParts;
    std::vector<std::string> attachments;
  } cases[] = {
      {"text only", text, {"T:plain"}, {"T:plain"}, false, {}, {}},
      {"alternative", Multipart("alternative", {text, html}), {"T:plain"}, {"F:<p>html</p>"}, true, {}, {}},
      {"alternative, HTML first", Multipart("alternative", {html, text}), {"T:plain"}, {"F:<p>html</p>"}, true, {}, {}},
      // Of three alternatives the last formatted one is shown; the other is still kept.
      {"three alternatives",
       Multipart("alternative", {text, Leaf("text/enriched", "<bold>e</bold>"), html}),
       {"T:plain"},
       {"F:<p>html</p>"},
       true,
       {"<bold>e</bold>"},
       {}},
      // The root of a related part is what it shows; the rest are what the root refers to.
      {"related", Multipart("related", {html, image}), {"F:<p>html</p>"}, {"F:<p>html</p>"}, true, {"png"}, {}},
      {"related with start",
       Multipart(
           "related",
           {Leaf("image/png", "png", "Content-ID: <p@x>\n"), Leaf("text/html", "<p>r</p>", "Content-ID: <r@x>\n")},
           "; start=\"<r@x>\""),
       {"F:<p>r</p>"},
       {"F:<p>r</p>"},
       true,
       {"png"},
       {}},
      // A mixed part with one body keeps it; pictures after it stay parts.
      {"text and a picture", Multipart("mixed", {text, image}), {"T:plain"}, {"T:plain"}, false, {"png"}, {}},
      // Several bodies are joined, with the pictures between them.
      {"text then HTML",
       Multipart("mixed", {text, html}),
       {"T:plain", "F:<p>html</p>"},
       {"T:plain", "F:<p>html</p>"},
       true,
       {},
       {}},
      {"two texts",
       Multipart("mixed", {text, Leaf("text/plain", "second")}),
       {"T:plain", "T:second"},
       {"T:plain", "T:second"},
       false,
       {},
       {}},
      {"Apple Mail's pieces",
       Multipart("alternative",
                 {text, Multipart("mixed", {html, image, Leaf("text/html", "<p>two</p>"),
                                            Leaf("application/pdf", "pdf", "Content-Disposition: inline\n"),
                                            Leaf("text/html", "<p>three</p>"), image})}),
       {"T:plain"},
       {"F:<p>html</p>", "I:png", "F:<p>two</p>", "F:<p>three</p>"},
       true,
       {"png", "pdf", "png"},
       {}},
      // A file attached without a disposition is no piece of a body other parts show.
      {"named text",
       Multipart("mixed", {text, Leaf("text/plain; name=data.csv", "a,b")}),
       {"T:plain"},
       {"T:plain"},
       false,
       {"a,b"},
       {}},
      // The first part, named by its type alone and without a disposition, is the body only, as
      // readers show it.
      {"named text alone",
       Multipart("mixed", {Leaf("text/plain; name=data.csv", "a,b")}),
       {"T:a,b"},
       {"T:a,b"},
       false,
       {},
       {}},
      {"named text first",
       Multipart("mixed", {Leaf("text/plain; name=minutes.txt", "minutes"), Leaf("application/pdf", "pdf")}),
       {"T:minutes"},
       {"T:minutes"},
       false,
       {"pdf"},
       {}},
      // A piece of the body that names a file in its disposition is kept as that file too; an
      // unnamed one is not.
      {"named by its disposition alone",
       Multipart("mixed", {Leaf("text/plain", "a,b", "Content-Disposition: inline; filename=data.csv\n")}),
       {"T:a,b"},
       {"T:a,b"},
       false,
       {"a,b"},
       {}},
      {"named inline text between texts",
       Multipart("mixed", {text, Leaf("text/plain", "notes", "Content-Disposition: inline; filename=notes.txt\n"),
                           Leaf("text/plain", "footer", "Content-Disposition: inline\n")}),
       {"T:plain", "T:notes", "T:footer"},
       {"T:plain", "T:notes", "T:footer"},
       false,
       {"notes"},
       {}},
      {"attached text",
       Multipart("mixed", {text, Leaf("text/plain", "att", "Content-Disposition: attachment\n")}),
       {"T:plain"},
       {"T:plain"},
       false,
       {},
       {"att"}},
      // A signature part is no body.
      {"signed inside mixed",
       Multipart("mixed", {Multipart("signed", {text, Leaf("application/pgp-signature", "sig")})}),
       {"T:plain"},
       {"T:plain"},
       false,
       {"sig"},
       {}},
      // An encrypted message shows its control part as its text where it shows nothing else.
      {"encrypted",
       Multipart("encrypted",
                 {Leaf("application/pgp-encrypted", "Version: 1"), Leaf("application/octet-stream", "data")}),
       {"T:Version: 1"},
       {"T:Version: 1"},
       false,
       {"data"},
       {}},
      {"text and encrypted",
       Multipart("mixed", {text, Multipart("encrypted", {Leaf("application/pgp-encrypted", "Version: 1"),
                                                         Leaf("application/octet-stream", "data")})}),
       {"T:plain"},
       {"T:plain"},
       false,
       {"Version: 1", "data"},
       {}},
  };
  for (const auto& c : cases) {
    const MessageLayout layout = Lay(c.top);
    EXPECT_EQ(Pieces(layout.plain), c.plain) << c.name;
    EXPECT_EQ(Pieces(layout.html), c.html) << c.name;
    EXPECT_EQ(layout.formatted, c.formatted) << c.name;
    EXPECT_EQ(Parts(layout.inlineParts), c.inlineParts) << c.name;
    EXPECT_EQ(Parts(layout.attachmentParts), c.attachments) << c.name;
  }
}

TEST(MessageLayout, PicturesOfAJoinedBodyAndPartsThatCannotBeJoined) {
  const MessageLayout layout =
      Lay(Multipart("mixed", {Leaf("text/plain", "one"), Leaf("image/png", "p1", "Content-ID: <own@x>\n"),
                              Leaf("image/gif", "p2"), Leaf("application/pdf", "pdf", "Content-Disposition: inline\n"),
                              Leaf("application/zip; name=z.zip", "zip", "Content-Disposition: inline\n"),
                              Leaf("text/plain", "two"), Leaf("image/png", "after")}));
  ASSERT_EQ(layout.inlineParts.size(), 5u);
  EXPECT_EQ(layout.imageContentIds.at(layout.inlineParts[0].get()), "own@x");
  EXPECT_EQ(layout.imageContentIds.at(layout.inlineParts[1].get()), "image2.joined@mailconv.invalid");
  EXPECT_EQ(layout.madeFileNames.at(layout.inlineParts[2].get()), "Part 1.pdf") << "unnamed: named";
  EXPECT_EQ(layout.madeFileNames.count(layout.inlineParts[3].get()), 0u) << "named already";
  EXPECT_EQ(layout.imageContentIds.count(layout.inlineParts[4].get()), 0u) << "after the last piece: a part";
  EXPECT_EQ(layout.madeFileNames.count(layout.inlineParts[4].get()), 0u);
}

// However deep the nesting, the walk is no deeper than one call.
TEST(MessageLayout, DeepNestingIsLaidOutWithoutRecursion) {
  GObjectHandle<GMimeMessage> message = AdoptGObject(g_mime_message_new(TRUE));
  GObjectHandle<GMimeTextPart> leaf = AdoptGObject(g_mime_text_part_new_with_subtype("plain"));
  g_mime_text_part_set_text(leaf.get(), "bottom");
  GObjectHandle<GMimeObject> inner = RetainGObject(GMIME_OBJECT(leaf.get()));
  for (int level = 0; level < 200000; ++level) {
    GObjectHandle<GMimeObject> outer = AdoptGObject(GMIME_OBJECT(g_mime_multipart_new_with_subtype("mixed")));
    g_mime_multipart_add(GMIME_MULTIPART(outer.get()), inner.get());
    inner = outer;
  }
  g_mime_message_set_mime_part(message.get(), inner.get());
  const MessageLayout layout = LayOutMessage(message.get());
  EXPECT_EQ(Pieces(layout.plain), std::vector<std::string>{"T:bottom"});
  // Taken apart level by level: GObject releases a nest of this depth one call per level.
  for (GObjectHandle<GMimeObject> level = inner; level && GMIME_IS_MULTIPART(level.get());) {
    GObjectHandle<GMimeObject> child = RetainGObject(g_mime_multipart_get_part(GMIME_MULTIPART(level.get()), 0));
    g_mime_multipart_clear(GMIME_MULTIPART(level.get()));
    level = child;
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
