#include "engine/mime/MessageLayout.h"

#include <cctype>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/mime/HeaderText.h"
#include "engine/mime/MessageParts.h"

namespace ZentrelMIMEEngineCommon {

namespace {

bool IsType(GMimeObject* object, const char* type, const char* subtype) {
  GMimeContentType* contentType = g_mime_object_get_content_type(object);
  return contentType != nullptr && g_mime_content_type_is_type(contentType, type, subtype);
}

// What one MIME object shows as a body: the pieces of a plain-text reader and of an HTML reader.
struct Selection {
  std::vector<BodyPiece> plain;
  std::vector<BodyPiece> html;
  bool formatted = false;
  // Leaves that stand between the pieces of a joined body and cannot be shown in it.
  std::vector<GMimePart*> unjoined;

  bool Empty() const { return plain.empty() && html.empty(); }
};

Selection LeafSelection(GMimeObject* object) {
  Selection selection;
  if (!GMIME_IS_PART(object) || !IsInlinePart(object)) return selection;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  BodyPiece piece{RetainGObject(GMIME_PART(object)), BodyPiece::kText};
  if (IsFormattedBodyType(type)) {
    piece.kind = BodyPiece::kFormatted;
    selection.formatted = true;
  } else if (!IsBodyTextType(type)) {
    return selection;
  }
  selection.plain.push_back(piece);
  selection.html.push_back(std::move(piece));
  return selection;
}

// A leaf that names a file and says nothing of how to show it: a file attached without a
// disposition. It is the body only where nothing else is.
bool IsNamedWithoutDisposition(GMimeObject* object) {
  return GMIME_IS_PART(object) && g_mime_object_get_disposition(object) == nullptr &&
         !PartFileName(GMIME_PART(object)).empty();
}

bool IsInlineImage(GMimeObject* object) {
  return GMIME_IS_PART(object) && IsInlinePart(object) && IsType(object, "image", "*");
}

template <class T>
void Append(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// multipart/alternative: the plain text of its first part of text only, the formatted body of its
// last formatted part.
Selection Alternative(std::vector<Selection>& children) {
  Selection* text = nullptr;
  Selection* formatted = nullptr;
  for (Selection& child : children) {
    if (child.Empty()) continue;
    if (child.formatted) {
      formatted = &child;
    } else if (text == nullptr) {
      text = &child;
    }
  }
  Selection selection;
  Selection* plainFrom = text != nullptr ? text : formatted;
  Selection* htmlFrom = formatted != nullptr ? formatted : text;
  if (plainFrom != nullptr) selection.plain = std::move(plainFrom->plain);
  if (htmlFrom != nullptr) {
    selection.html = std::move(htmlFrom->html);
    selection.unjoined = std::move(htmlFrom->unjoined);
  }
  selection.formatted = formatted != nullptr;
  return selection;
}

// multipart/related: what its root shows.
Selection Related(GMimeObject* object, const std::vector<GMimeObject*>& parts, std::vector<Selection>& children) {
  if (children.empty()) return {};
  size_t root = 0;
  // The "start" parameter names the root by its content id, in angle brackets (RFC 2387).
  if (const char* start = g_mime_object_get_content_type_parameter(object, "start")) {
    std::string_view id(start);
    while (!id.empty() && (id.front() == '<' || id.front() == ' ')) id.remove_prefix(1);
    while (!id.empty() && (id.back() == '>' || id.back() == ' ')) id.remove_suffix(1);
    for (size_t i = 0; i < parts.size(); ++i) {
      const char* own = g_mime_object_get_content_id(parts[i]);
      if (own != nullptr && id == own) {
        root = i;
        break;
      }
    }
  }
  return std::move(children[root]);
}

// multipart/mixed and any other multipart: its parts one after the other. Where more than one of
// them shows a body, the bodies are joined in their order, with the inline images between them.
Selection Mixed(const std::vector<GMimeObject*>& parts, std::vector<Selection>& children) {
  std::vector<size_t> shown;
  for (size_t i = 0; i < children.size(); ++i) {
    if (!children[i].Empty()) shown.push_back(i);
  }
  if (shown.empty()) return {};
  if (shown.size() > 1) {
    // A file attached without a disposition is no piece of a body that other parts show.
    std::vector<size_t> joined;
    for (const size_t i : shown) {
      if (!IsNamedWithoutDisposition(parts[i])) joined.push_back(i);
    }
    shown = joined.empty() ? std::vector<size_t>{shown.front()} : std::move(joined);
  }
  if (shown.size() == 1) return std::move(children[shown.front()]);

  Selection selection;
  size_t next = 0;
  for (size_t i = shown.front(); i <= shown.back(); ++i) {
    if (next < shown.size() && shown[next] == i) {
      ++next;
      Selection& child = children[i];
      Append(selection.plain, child.plain);
      Append(selection.html, child.html);
      Append(selection.unjoined, child.unjoined);
      selection.formatted = selection.formatted || child.formatted;
    } else if (IsInlineImage(parts[i])) {
      selection.html.push_back({RetainGObject(GMIME_PART(parts[i])), BodyPiece::kImage});
      selection.formatted = true;
    } else if (GMIME_IS_PART(parts[i])) {
      selection.unjoined.push_back(GMIME_PART(parts[i]));
    }
  }
  return selection;
}

Selection Combine(GMimeObject* object, const std::vector<GMimeObject*>& parts, std::vector<Selection>& children) {
  if (IsType(object, "multipart", "alternative")) return Alternative(children);
  if (IsType(object, "multipart", "related")) return Related(object, parts, children);
  return Mixed(parts, children);
}

// What `top` shows, its multiparts combined from their parts, innermost first, without recursion.
Selection Select(GMimeObject* top) {
  if (!GMIME_IS_MULTIPART(top)) return LeafSelection(top);
  struct Frame {
    GMimeObject* object;
    int next = 0;
    std::vector<GMimeObject*> parts;
    std::vector<Selection> children;
  };
  std::vector<Frame> stack;
  stack.push_back({top});
  for (;;) {
    Frame& frame = stack.back();
    GMimeMultipart* multipart = GMIME_MULTIPART(frame.object);
    if (frame.next < g_mime_multipart_get_count(multipart)) {
      GMimeObject* child = g_mime_multipart_get_part(multipart, frame.next++);
      if (GMIME_IS_MULTIPART(child)) {
        stack.push_back({child});
      } else {
        frame.parts.push_back(child);
        frame.children.push_back(LeafSelection(child));
      }
      continue;
    }
    Selection combined = Combine(frame.object, frame.parts, frame.children);
    GMimeObject* done = frame.object;
    stack.pop_back();
    if (stack.empty()) return combined;
    stack.back().parts.push_back(done);
    stack.back().children.push_back(std::move(combined));
  }
}

// Calls `visit` with every leaf below `top` (itself, when it is one) in document order. The
// message of a message/rfc822 part is not entered.
template <class Visit>
void ForEachLeaf(GMimeObject* top, Visit&& visit) {
  std::vector<std::pair<GMimeMultipart*, int>> stack;
  if (!GMIME_IS_MULTIPART(top)) {
    visit(top);
    return;
  }
  stack.emplace_back(GMIME_MULTIPART(top), 0);
  while (!stack.empty()) {
    auto& [multipart, next] = stack.back();
    if (next >= g_mime_multipart_get_count(multipart)) {
      stack.pop_back();
      continue;
    }
    GMimeObject* child = g_mime_multipart_get_part(multipart, next++);
    if (GMIME_IS_MULTIPART(child)) {
      stack.emplace_back(GMIME_MULTIPART(child), 0);
    } else {
      visit(child);
    }
  }
}

// The control part of an encrypted message, shown as the text of a message that shows nothing
// else.
std::optional<BodyPiece> EncryptedControlPart(GMimeObject* top) {
  std::optional<BodyPiece> found;
  ForEachLeaf(top, [&found](GMimeObject* leaf) {
    if (!found && GMIME_IS_PART(leaf) && IsType(leaf, "application", "pgp-encrypted")) {
      found = BodyPiece{RetainGObject(GMIME_PART(leaf)), BodyPiece::kText};
    }
  });
  return found;
}

// The content id an image of a joined body is shown by: its own, or one made of its number among
// the images when it has none.
std::string ImageContentId(GMimePart* image, size_t number) {
  const char* own = g_mime_object_get_content_id(GMIME_OBJECT(image));
  if (own != nullptr && *own != '\0') return own;
  return "image" + std::to_string(number) + ".joined@mailconv.invalid";
}

// A file name for a part that has none: "Part <number>" with the extension its MIME type suggests.
std::string MadeFileName(GMimePart* part, size_t number) {
  std::string name = "Part " + std::to_string(number);
  GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(part));
  const char* subtype = type == nullptr ? nullptr : g_mime_content_type_get_media_subtype(type);
  std::string extension = subtype == nullptr ? std::string() : subtype;
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "plain") extension = "txt";
  if (extension == "octet-stream") extension = "bin";
  const bool usable = !extension.empty() && extension.size() <= 5 &&
                      extension.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
  return usable ? name + "." + extension : name;
}

}  // namespace

MessageLayout LayOutPart(GMimeObject* top) {
  MessageLayout layout;
  if (top == nullptr) return layout;
  Selection selection = Select(top);
  if (selection.Empty()) {
    if (std::optional<BodyPiece> control = EncryptedControlPart(top)) {
      selection.plain.push_back(*control);
      selection.html.push_back(std::move(*control));
    }
  }
  layout.plain = std::move(selection.plain);
  layout.html = std::move(selection.html);
  layout.formatted = selection.formatted;
  for (GMimePart* part : selection.unjoined) {
    if (PartFileName(part).empty())
      layout.madeFileNames.emplace(part, MadeFileName(part, layout.madeFileNames.size() + 1));
  }

  std::unordered_set<GMimePart*> pieces;
  for (const auto* list : {&layout.plain, &layout.html}) {
    for (const BodyPiece& piece : *list) {
      if (piece.kind == BodyPiece::kImage) {
        layout.imageContentIds.emplace(piece.part.get(),
                                       ImageContentId(piece.part.get(), layout.imageContentIds.size() + 1));
      } else {
        pieces.insert(piece.part.get());
      }
    }
  }
  bool firstLeaf = true;
  ForEachLeaf(top, [&](GMimeObject* leaf) {
    const bool first = std::exchange(firstLeaf, false);
    if (GMIME_IS_PART(leaf) && pieces.count(GMIME_PART(leaf)) != 0) {
      // A piece of the body that names a file (a patch or a notes.txt posted inline) is that file
      // as well, which the reader can save or open; the first part of a message, named by its type
      // alone and without a disposition, is its body only, as every reader shows it.
      if (!PartFileName(GMIME_PART(leaf)).empty() && !(first && IsNamedWithoutDisposition(leaf))) {
        layout.inlineParts.push_back(RetainGObject(GMIME_PART(leaf)));
      }
      return;
    }
    // Sorted as CollectMessageParts sorts a part, except that no part is a body here any more: a
    // text or formatted part that the layout does not show is an inline part.
    MessageParts sorted;
    CollectMessageParts(nullptr, leaf, &sorted);
    for (const GObjectHandle<GMimeObject>* body : {&sorted.textPart, &sorted.htmlPart}) {
      if (!*body || !GMIME_IS_PART(body->get())) continue;
      GObjectHandle<GMimePart> part = RetainGObject(GMIME_PART(body->get()));
      (IsInlinePart(body->get()) ? layout.inlineParts : layout.attachmentParts).push_back(std::move(part));
    }
    Append(layout.inlineParts, sorted.inlineParts);
    Append(layout.attachmentParts, sorted.attachmentParts);
    Append(layout.embeddedMessages, sorted.embeddedMessages);
  });
  return layout;
}

MessageLayout LayOutMessage(GMimeMessage* message) {
  return LayOutPart(message == nullptr ? nullptr : g_mime_message_get_mime_part(message));
}

}  // namespace ZentrelMIMEEngineCommon
