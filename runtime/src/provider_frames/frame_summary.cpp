/*
 * Turns what a scan learned about an unusable frame into a role, and the role into one line for
 * the user. The rules for judging the evidence sit in role; describe calls it once and only words
 * the outcome, then appends the flags and the parser's message.
 */
#include <fmt/format.h>

#include "provider_frames/provider_frames.hpp"

namespace provider_frames {

FrameRole FrameSummary::role() const {
  FrameRole role;
  // Without a complete top level a later member could still change the meaning, so even a method
  // already seen leaves the role Unknown.
  if (!complete) return role;
  // A method member decides before any result or error, even when its value was unreadable. An id
  // of null is still an id, so that frame is a Request with an Unreadable id, not a Notification.
  if (has_method) {
    role.method = method;
    if (id) {
      role.kind = FrameRole::Kind::Request;
      role.id = *id;
    } else {
      role.kind = FrameRole::Kind::Notification;
    }
    return role;
  }
  // response_id is a number, so a reply with a text id stays Unknown.
  if (id && id->kind == FrameId::Kind::Number && (has_result || has_error)) {
    role.kind = FrameRole::Kind::Response;
    role.response_id = id->number;
  }
  return role;
}

std::string FrameSummary::describe(bool unparsable) const {
  std::string text;
  if (unparsable) {
    text = fmt::format("Provider sent {} bytes that are not a JSON document; the frame was skipped", bytes);
  } else {
    text = fmt::format("Provider frame of {} bytes exceeds the {} byte frame limit and was skipped", bytes,
                       limit == 0 ? frame_limit : limit);
  }
  const FrameRole what = role();
  switch (what.kind) {
    case FrameRole::Kind::Request:
      text += "; it was a request";
      if (what.method) text += " for " + *what.method;
      switch (what.id.kind) {
        case FrameId::Kind::Number: text += fmt::format(" with id {}", what.id.number); break;
        case FrameId::Kind::Text: text += " with id " + what.id.text; break;
        case FrameId::Kind::Unreadable: text += " whose id could not be read"; break;
      }
      break;
    case FrameRole::Kind::Notification:
      if (what.method) {
        text += "; it was a " + *what.method + " notification";
      } else {
        text += "; it was a notification whose method could not be read";
      }
      break;
    case FrameRole::Kind::Response: text += fmt::format("; it was the reply to request {}", what.response_id); break;
    case FrameRole::Kind::Unknown:
      text += "; what it was could not be established, so any request or turn it carried is uncertain";
      break;
  }
  if (!object) text += "; the line did not start a JSON object";
  if (ambiguous) text += "; its structure was ambiguous";
  if (error) text += "; " + *error;
  text += ". Reading continues at the next frame.";
  return text;
}

}  // namespace provider_frames
