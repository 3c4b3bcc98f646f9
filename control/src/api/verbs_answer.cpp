// The Call verbs that answer and end a call, and hold it.
#include "api/verbs.hpp"

namespace fenwix::py::call {

// This resolves to None once the reply succeeds, or raises the reply's error. answer, answer_with
// and answer_anchored all send the same Answer verb and differ only in the args object each
// builds.
PyObject* answer(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  if (!parse_args(kAnswer, args, nargs, kwnames)) return nullptr;
  return send_none(kAnswer, self, SipVerb::Answer, Json::object());
}

// Each optional stays empty when its keyword is not given, and view passes that on as an absent
// field. The views point into these locals, which live until response_args has built the Json.
PyObject* answer_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  std::uint16_t code = 0;
  std::optional<std::string> reason;
  std::optional<std::string> body;
  std::optional<std::string> content_type;
  if (!parse_args(kAnswerWith, args, nargs, kwnames, code, reason, body, content_type)) return nullptr;
  return send_none(kAnswerWith, self, SipVerb::Answer,
                   fenwix::response_args(code, view(reason), view(body), view(content_type)));
}

// Both arguments are optional, so a call with neither still sends Answer, with both values empty
// for answer_anchored_args.
PyObject* answer_anchored(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  std::optional<std::string> profile;
  std::optional<std::string> ws_uri;
  if (!parse_args(kAnswerAnchored, args, nargs, kwnames, profile, ws_uri)) return nullptr;
  return send_none(kAnswerAnchored, self, SipVerb::Answer,
                   fenwix::answer_anchored_args(view(profile), view(ws_uri)));
}

// ban starts false, so drop_args is handed false if parse_args leaves it as it is.
PyObject* drop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<std::string> reason;
  bool ban = false;
  if (!parse_args(kDrop, args, nargs, kwnames, reason, ban)) return nullptr;
  return send_none(kDrop, self, SipVerb::Drop, fenwix::drop_args(view(reason), ban));
}

// These wrappers only bind a signature and a wire verb to a shared body. ring and hangup differ in
// nothing else, and neither do progress, hold and unhold.
PyObject* ring(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_reason<kRing, SipVerb::Ring>(self, args, nargs, kwnames);
}

PyObject* progress(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bare<kProgress, SipVerb::Progress>(self, args, nargs, kwnames);
}

PyObject* reject(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_code<kReject, SipVerb::Reject>(self, args, nargs, kwnames);
}

PyObject* hangup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_reason<kHangup, SipVerb::Hangup>(self, args, nargs, kwnames);
}

PyObject* hold(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bare<kHold, SipVerb::Hold>(self, args, nargs, kwnames);
}

PyObject* unhold(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bare<kUnhold, SipVerb::Unhold>(self, args, nargs, kwnames);
}

}  // namespace fenwix::py::call
