// The short cut by which `classify_inbound` reads most inbound messages:
// compact replies and events whose envelope is plain ASCII, read without
// building a JSON document for the envelope.
// Internal to the protocol library.
#pragma once

#include <optional>
#include <string_view>

#include "fenwix/proto/frames.hpp"

namespace fenwix::detail {

// The classification of `text` when it has the shape the short cut reads,
// or nullopt when it does not (the caller then reads the whole document with
// `classify_inbound_document`). Whatever it does return is exactly what
// `classify_inbound_document` returns for the same text: it only ever
// accepts a reply with status "ok" or an event that the full reading
// accepts too. May throw std::bad_alloc.
std::optional<Inbound> classify_inbound_shortcut(std::string_view text);

}  // namespace fenwix::detail
