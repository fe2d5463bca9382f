// How a mail reader lays out a parsed message: which parts it shows as the body, in which order,
// and which it lists as attachments.
//
// The body follows the structure of the message:
// - an inline text/plain part (or text without a subtype) is text; an inline text/html,
//   text/enriched, text/richtext or text/rtf part is formatted text;
// - multipart/alternative shows one of its parts: the plain text is its first part of text only,
//   the formatted text its last formatted one;
// - multipart/related shows its root part (the one its "start" parameter names, else the first);
//   its other parts are what the root refers to;
// - multipart/mixed (and any other multipart) shows its parts one after the other: when more than
//   one of them shows a body, they are joined in their order into one body, and the inline images
//   that stand between them are shown in it too.
// A message that shows no body otherwise shows the control part of an encrypted message
// (application/pgp-encrypted) as its text.
//
// Every other leaf part is an inline part or an attachment (by its disposition), or an embedded
// message (message/rfc822), in document order, sorted as CollectMessageParts sorts them. A piece
// of the body that names a file ("Content-Disposition: inline; filename=notes.txt") is an inline
// part as well: shown in the body, and kept as the file it is, unless it is the first part of the
// message and names its file by the "name" of its type alone, without a disposition: that is the
// body only, as every reader shows it. The walk
// is iterative: the depth of a message's nesting never sets the depth of a call stack.
#pragma once

#include <gmime/gmime.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/mime/GMimeHandle.h"

namespace ZentrelMIMEEngineCommon {

// One piece of the body a reader shows.
struct BodyPiece {
  enum Kind {
    kText,       // a text part
    kFormatted,  // an HTML, enriched, richtext or RTF part
    kImage,      // an inline image shown between the pieces of a joined body
  };
  GObjectHandle<GMimePart> part;
  Kind kind = kText;
};

struct MessageLayout {
  // What a reader of plain text shows (text and formatted pieces, in order), and what a reader of
  // HTML shows (every kind); both empty when the message shows no body.
  std::vector<BodyPiece> plain;
  std::vector<BodyPiece> html;
  // Whether the HTML reader's body holds more than text: a formatted piece or an image. A body of
  // text only needs no HTML.
  bool formatted = false;

  // The leaf parts that are no text or formatted piece of the body, in document order: inline
  // ones (the images of the body among them, and the pieces of the body that name a file),
  // attachments, and embedded messages.
  std::vector<GObjectHandle<GMimePart>> inlineParts;
  std::vector<GObjectHandle<GMimePart>> attachmentParts;
  std::vector<GObjectHandle<GMimeMessagePart>> embeddedMessages;

  // The content ids the images of a joined body are shown by: their own, or one made for an image
  // that has none.
  std::unordered_map<GMimePart*, std::string> imageContentIds;
  // The file names made for the parts without one that stand between the pieces of a joined body
  // and cannot be shown in it ("Part 1.pdf"): they are attachments with a name.
  std::unordered_map<GMimePart*, std::string> madeFileNames;
};

// Lays out the message (its top-level MIME part); empty for a message without one.
MessageLayout LayOutMessage(GMimeMessage* message);

// Lays out one MIME object as the body of a message: the signed content of a multipart/signed
// message, for one.
MessageLayout LayOutPart(GMimeObject* top);

}  // namespace ZentrelMIMEEngineCommon
