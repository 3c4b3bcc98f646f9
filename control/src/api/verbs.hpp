// What the verbs of the Call class share: sending one command for a call
// and turning its reply into the future's outcome, and the bodies of the
// verbs that differ only in their wire verb.
//
// Every verb binds its arguments, makes its own checks and builds its `args`
// object in the calling thread, so that every refusal is raised from the
// method call with nothing sent; only then does it capture the loop, create
// its one future and send its one command. The reply is turned into the
// future's outcome on the loop's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/call.hpp"
#include "api/call_methods.hpp"
#include "bridge/bridge.hpp"
#include "capi/args.hpp"

#include "fenwix/client/verbs.hpp"

namespace fenwix::py::call {
using fenwix::Json;
using fenwix::Result;
using fenwix::SipVerb;

inline std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Sends `verb` with `args` through the call's transport and returns the
// future that `shape(reply)` resolves. `sig` names the method.
template <class Sig, class Shape>
PyObject* send(const Sig& sig, PyObject* self, SipVerb verb, Json args, Shape shape) {
  auto pending = Pending::create({"Call", sig.function});
  if (!pending) return nullptr;
  call_of(self).sip(verb, std::move(args),
                    [done = std::move(pending->completion),
                     shape = std::move(shape)](Result<Json> reply) mutable {
                      std::move(done).resolve(shape(std::move(reply)));
                    });
  return pending->future.release();
}

template <class Sig>
PyObject* send_none(const Sig& sig, PyObject* self, SipVerb verb, Json args) {
  return send(sig, self, verb, std::move(args), none_outcome);
}

template <class Sig>
PyObject* send_result(const Sig& sig, PyObject* self, SipVerb verb, Json args) {
  return send(sig, self, verb, std::move(args), json_outcome);
}

// ring, hangup, cancel_dial: {"reason"?}.
template <const Signature<1>& kSig, SipVerb kVerb>
PyObject* with_reason(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  std::optional<std::string> reason;
  if (!parse_args(kSig, args, nargs, kwnames, reason)) return nullptr;
  return send_none(kSig, self, kVerb, fenwix::reason_args(view(reason)));
}


// progress, stop, hold, unhold: {}.
template <const Signature<0>& kSig, SipVerb kVerb>
PyObject* bare(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args(kSig, args, nargs, kwnames)) return nullptr;
  return send_none(kSig, self, kVerb, Json::object());
}


// reject, reject_refer, complete_refer: {"code", "reason"?}.
template <const Signature<2>& kSig, SipVerb kVerb>
PyObject* with_code(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  std::uint16_t code = 0;
  std::optional<std::string> reason;
  if (!parse_args(kSig, args, nargs, kwnames, code, reason)) return nullptr;
  Json wire = kVerb == SipVerb::CompleteRefer ? fenwix::complete_refer_args(code, view(reason))
                                               : fenwix::reject_args(code, view(reason));
  return send_none(kSig, self, kVerb, std::move(wire));
}


template <const Signature<1>& kSig>
PyObject* refer_verb(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string to;
  if (!parse_args(kSig, args, nargs, kwnames, to)) return nullptr;
  return send_none(kSig, self, SipVerb::Refer, fenwix::refer_args(to));
}

}  // namespace fenwix::py::call
