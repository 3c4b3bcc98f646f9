// The Call verbs that dial, route, bridge and transfer.
#include "api/verbs.hpp"

#include "convert/verb_args.hpp"

namespace fenwix::py::call {

// Arguments that need conversion are bound first and converted afterwards, in the order strategy,
// headers, privacy, on_answer, targets. The first refusal returns with nothing sent, and the later
// ones are not checked.
PyObject* dial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ObjectList targets;
  std::optional<std::string> strategy;
  std::optional<std::string> privacy;
  std::optional<std::string> on_answer;
  PyObject* headers = nullptr;
  PyObject* ringback = nullptr;
  fenwix::DialOptions options;
  if (!parse_args(kDial, args, nargs, kwnames, targets, strategy, options.timeout, headers,
                  options.profile, options.from_uri, options.from_display,
                  options.p_asserted_identity, privacy, on_answer, ringback)) {
    return nullptr;
  }
  if (!convert_dial_strategy(strategy, options.strategy)) return nullptr;
  // headers is converted only when it is given and not None; otherwise options.headers keeps what
  // DialOptions starts with.
  if (headers != nullptr && headers != Py_None &&
      !convert_string_pairs(headers, "headers", {"dial", "headers"}, options.headers)) {
    return nullptr;
  }
  if (!convert_privacy("dial", privacy, options.privacy)) return nullptr;
  // on_answer and ringback are converted together because both feed options.on_answer.
  if (!convert_dial_on_answer(on_answer, ringback, options.on_answer)) return nullptr;
  std::vector<fenwix::DialTarget> dial_targets;
  if (!convert_dial_targets(targets, {"dial", "targets"}, dial_targets)) return nullptr;
  // As in record_start, the channel id is captured by value now. The reply becomes the Dialing
  // built from it, as JSON, or else the reply's error.
  return send(kDial, self, SipVerb::Dial, fenwix::dial_args(dial_targets, options),
              [channel = call_of(self).channel_id()](Result<Json> reply) {
                if (!reply) return error_outcome(std::move(reply.error()));
                return json_outcome(
                    fenwix::dialing_to_json(fenwix::Dialing::from_reply(*reply, channel)));
              });
}

// strategy starts as "sequential" and is sent as a plain string with no conversion, unlike dial's.
// The future resolves to the reply's JSON as a Python value.
PyObject* route(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ObjectList targets;
  std::string strategy = "sequential";
  PyObject* headers = nullptr;
  if (!parse_args(kRoute, args, nargs, kwnames, targets, strategy, headers)) return nullptr;
  // route_targets is sized up front and filled by index. A failure on, say, the second of three
  // targets returns at once and leaves the third unconverted.
  std::vector<fenwix::RouteTarget> route_targets(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!convert_route_target(targets[i].get(), {"route", "targets"}, route_targets[i])) {
      return nullptr;
    }
  }
  // pairs stays empty when headers is absent or None.
  fenwix::HeaderPairs pairs;
  if (headers != nullptr && headers != Py_None &&
      !convert_string_pairs(headers, "headers", {"route", "headers"}, pairs)) {
    return nullptr;
  }
  return send_result(kRoute, self, SipVerb::Route, fenwix::route_args(route_targets, strategy, pairs));
}

// ---------------------------------------------------------------------------
// Bridging

PyObject* bridge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string with_channel;
  std::optional<std::string> on_peer_hangup;
  if (!parse_args(kBridge, args, nargs, kwnames, with_channel, on_peer_hangup)) return nullptr;
  std::optional<fenwix::PeerHangup> policy;
  // The policy is converted before anything is sent. bridge_args receives it as an optional, so it
  // may be empty.
  if (!convert_peer_hangup(on_peer_hangup, policy)) return nullptr;
  return send_result(kBridge, self, SipVerb::Bridge, fenwix::bridge_args(with_channel, policy));
}

PyObject* unbridge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  std::optional<std::string> reason;
  if (!parse_args(kUnbridge, args, nargs, kwnames, reason)) return nullptr;
  // unbridge builds the same reason args as with_reason but uses send_result, so its future gives
  // the reply's JSON rather than None.
  return send_result(kUnbridge, self, SipVerb::Unbridge, fenwix::reason_args(view(reason)));
}

// ---------------------------------------------------------------------------
// Transfers

// The target, privacy and headers of the leg a transfer or replacement
// dials, checked in that order. Without a target accept_refer dials the
// Refer-To URI, while replace_peer has nothing to dial (`required`).
bool transfer_leg(std::string_view verb, bool required, std::optional<std::string> target,
                  std::optional<std::string> aor, const std::optional<std::string>& privacy,
                  PyObject* headers, std::optional<fenwix::TransferTarget>& leg,
                  fenwix::TransferDial& dial) {
  // transfer_target yields either an error message, which is raised as ValueError, or a possibly
  // empty target chosen from target and aor.
  auto chosen = fenwix::transfer_target(verb, std::move(target), std::move(aor));
  if (!chosen) {
    PyErr_SetString(PyExc_ValueError, chosen.error().c_str());
    return false;
  }
  // An empty choice is refused only when required. replace_peer with neither target nor aor raises
  // "replace_peer requires a target URI or aor=", while accept_refer goes on with no leg.
  if (!*chosen && required) {
    const std::string message = std::string(verb) + " requires a target URI or aor=";
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return false;
  }
  // leg is set before privacy and headers are checked. If a later check fails, the caller returns
  // at once and never uses it.
  leg = std::move(*chosen);
  if (!convert_privacy(verb, privacy, dial.privacy)) return false;
  if (headers != nullptr && headers != Py_None &&
      !convert_string_pairs(headers, "headers", {verb, "headers"}, dial.headers)) {
    return false;
  }
  return true;
}

// mode splits this verb in two. Only "controller" takes timeout, and every other mode, an absent
// one included, takes the leg arguments.
PyObject* accept_refer(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  std::optional<std::string> target;
  std::optional<std::string> mode;
  std::optional<std::string> profile;
  std::optional<std::string> aor;
  std::optional<std::string> privacy;
  PyObject* headers = nullptr;
  std::optional<std::uint32_t> timeout;
  fenwix::TransferDial dial;
  if (!parse_args(kAcceptRefer, args, nargs, kwnames, target, dial.next_hop, mode, profile, aor,
                  dial.from_uri, dial.from_display, dial.p_asserted_identity, privacy, headers,
                  timeout, dial.number_policy, dial.format)) {
    return nullptr;
  }
  // Comparing the optional to the literal is true only when mode is given and equals "controller",
  // so an absent mode takes the dialling path.
  if (mode == "controller") {
    // The application carries the transfer out itself, so nothing here
    // dials: an argument that shapes a dialled leg would be silently lost.
    const bool shapes_a_leg = target || aor || dial.next_hop || profile || dial.from_uri ||
                              dial.from_display || dial.p_asserted_identity || privacy ||
                              dial.number_policy || dial.format ||
                              (headers != nullptr && headers != Py_None);
    if (shapes_a_leg) {
      PyErr_SetString(PyExc_ValueError,
                      "accept_refer mode \"controller\" dials no leg: it takes timeout only");
      return nullptr;
    }
    return send_none(kAcceptRefer, self, SipVerb::AcceptRefer, fenwix::accept_refer_controller_args(timeout));
  }
  // Outside controller mode a timeout is refused: for example, accept_refer(timeout=30) with no
  // mode raises ValueError.
  if (timeout) {
    PyErr_SetString(PyExc_ValueError, "accept_refer timeout applies to mode \"controller\"");
    return nullptr;
  }
  std::optional<fenwix::TransferTarget> leg;
  if (!transfer_leg("accept_refer", false, std::move(target), std::move(aor), privacy, headers,
                    leg, dial)) {
    return nullptr;
  }
  // leg may be empty here because accept_refer passes required as false. mode goes on unconverted.
  return send_none(kAcceptRefer, self, SipVerb::AcceptRefer,
                   fenwix::accept_refer_args(leg, view(mode), view(profile), dial));
}

PyObject* replace_peer(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  std::optional<std::string> target;
  std::optional<bool> replace_a_leg;
  std::optional<std::string> profile;
  std::optional<std::uint32_t> timeout;
  std::optional<std::string> aor;
  std::optional<std::string> privacy;
  PyObject* headers = nullptr;
  fenwix::TransferDial dial;
  if (!parse_args(kReplacePeer, args, nargs, kwnames, target, dial.next_hop, replace_a_leg, profile,
                  timeout, aor, dial.from_uri, dial.from_display, dial.p_asserted_identity,
                  privacy, headers, dial.number_policy, dial.format)) {
    return nullptr;
  }
  std::optional<fenwix::TransferTarget> leg;
  if (!transfer_leg("replace_peer", true, std::move(target), std::move(aor), privacy, headers,
                    leg, dial)) {
    return nullptr;
  }
  // *leg is engaged here: with required true, transfer_leg returns true only after an empty choice
  // has been refused.
  return send_result(kReplacePeer, self, SipVerb::ReplacePeer,
                     fenwix::replace_peer_args(*leg, replace_a_leg, view(profile), timeout, dial));
}

// cancel_dial shares with_reason with ring and hangup, so it differs from them only in signature
// and verb.
PyObject* cancel_dial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_reason<kCancelDial, SipVerb::CancelDial>(self, args, nargs, kwnames);
}

// refer and transfer share one body and the Refer wire verb; only their signatures differ.
PyObject* refer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return refer_verb<kRefer>(self, args, nargs, kwnames);
}

PyObject* transfer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return refer_verb<kTransfer>(self, args, nargs, kwnames);
}

// with_code picks complete_refer_args for CompleteRefer and reject_args otherwise, so reject_refer
// sends the same shape of args as reject.
PyObject* reject_refer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_code<kRejectRefer, SipVerb::RejectRefer>(self, args, nargs, kwnames);
}

PyObject* complete_refer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_code<kCompleteRefer, SipVerb::CompleteRefer>(self, args, nargs, kwnames);
}

}  // namespace fenwix::py::call
