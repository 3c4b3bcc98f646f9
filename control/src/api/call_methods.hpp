// The methods of the Python Call class.
//
// Each method's signature (its name and parameters, from which both its
// argument parsing and its text signature come) and its implementation.
// The class's method table, with every method's docstring, is the ordered
// list in call_methods.cpp; the implementations are in call.cpp (the
// command, variable and header methods, next_event) and in the verbs_*.cpp
// files (the verbs, by kind).
#pragma once

#include "capi/args.hpp"
#include "capi/ref.hpp"

namespace fenwix::py::call {

// The N of each Signature<N> is the number of entries in its list, so kAnswer, with none,
// describes a method that takes no arguments at all. The first string is the Python-visible method
// name.
inline constexpr Signature<0> kAnswer{"answer", {}};
// code is the only required parameter. reason, body and content_type follow it in that order, so
// they can be passed by position or by keyword.
inline constexpr Signature<4> kAnswerWith{
    "answer_with",
    {required("code"), optional("reason"), optional("body"), optional("content_type")}};
// Both parameters are optional, so answer_anchored() with no arguments is a complete call.
inline constexpr Signature<2> kAnswerAnchored{
    "answer_anchored",
    {optional("profile"), optional("ws_uri")}};
inline constexpr Signature<1> kRing{"ring", {optional("reason")}};
inline constexpr Signature<0> kProgress{"progress", {}};
inline constexpr Signature<2> kReject{"reject", {required("code"), optional("reason")}};
inline constexpr Signature<1> kHangup{"hangup", {optional("reason")}};
// The second argument of keyword_only is the default as the text signature shows it, which gives
// `drop($self, reason=None, *, ban=False)`. Since ban sits after the `*`, it can only be written
// as ban=True, never by position.
inline constexpr Signature<2> kDrop{"drop", {optional("reason"), keyword_only("ban", "False")}};
inline constexpr Signature<1> kCancelDial{"cancel_dial", {optional("reason")}};
inline constexpr Signature<1> kRefer{"refer", {required("to")}};
inline constexpr Signature<1> kTransfer{"transfer", {required("to")}};
// Thirteen entries: four positional-or-keyword ones, then nine keyword-only ones. The order of
// entries is the order in which parsed values are bound, so reordering them changes which variable
// each argument lands in.
inline constexpr Signature<13> kAcceptRefer{
    "accept_refer",
    {optional("target"), optional("next_hop"), optional("mode"), optional("profile"),
     keyword_only("aor"), keyword_only("from_uri"), keyword_only("from_display"),
     keyword_only("p_asserted_identity"), keyword_only("privacy"), keyword_only("headers"),
     keyword_only("timeout"), keyword_only("number_policy"), keyword_only("format")}};
inline constexpr Signature<2> kRejectRefer{"reject_refer", {required("code"), optional("reason")}};
inline constexpr Signature<2> kCompleteRefer{
    "complete_refer",
    {required("code"), optional("reason")}};
inline constexpr Signature<2> kBridge{
    "bridge",
    {required("with_channel"), optional("on_peer_hangup")}};
inline constexpr Signature<1> kUnbridge{"unbridge", {optional("reason")}};
// replace_peer has the same thirteen-parameter count as accept_refer, but here timeout is
// positional, replace_a_leg takes the third slot, and there is no mode.
inline constexpr Signature<13> kReplacePeer{
    "replace_peer",
    {optional("target"), optional("next_hop"), optional("replace_a_leg"), optional("profile"),
     optional("timeout"), keyword_only("aor"), keyword_only("from_uri"),
     keyword_only("from_display"), keyword_only("p_asserted_identity"), keyword_only("privacy"),
     keyword_only("headers"), keyword_only("number_policy"), keyword_only("format")}};
// strategy's default is the text "...", so the text signature shows `strategy=...` rather than a
// concrete value.
inline constexpr Signature<3> kRoute{
    "route",
    {required("targets"), optional("strategy", "..."), optional("headers")}};
inline constexpr Signature<2> kSetHeader{"set_header", {required("name"), required("value")}};
inline constexpr Signature<1> kGetHeader{"get_header", {required("name")}};
inline constexpr Signature<1> kRemoveHeader{"remove_header", {required("name")}};
inline constexpr Signature<2> kSetVar{"set_var", {required("key"), required("value")}};
inline constexpr Signature<1> kGetVar{"get_var", {required("key")}};
// Seven positional-or-keyword parameters come first. tone, url and gain_decibels are keyword-only,
// so at most seven arguments can be given by position.
inline constexpr Signature<10> kPlay{
    "play",
    {optional("file"), optional("db_id"), optional("blob"), optional("repeat"),
     optional("start_ms"), optional("duration_ms"), optional("to_tag"), keyword_only("tone"),
     keyword_only("url"), keyword_only("gain_decibels")}};
inline constexpr Signature<1> kPlayFile{"play_file", {required("file")}};
inline constexpr Signature<0> kStop{"stop", {}};
inline constexpr Signature<5> kDtmf{
    "dtmf",
    {required("digits"), optional("duration_ms"), optional("volume_dbm0"), optional("pause_ms"),
     optional("to_tag")}};
inline constexpr Signature<0> kHold{"hold", {}};
inline constexpr Signature<0> kUnhold{"unhold", {}};
// mode is keyword-only with the default text "\"tee\"", escaped so that the text signature shows a
// quoted string.
inline constexpr Signature<6> kStreamStart{
    "stream_start",
    {required("ws_uri"), optional("direction"), optional("channels"),
     keyword_only("mode", "\"tee\""), keyword_only("sample_rate"), keyword_only("profile")}};
// stream_stop's single parameter is keyword-only, so stream_stop("bridge") by position does not
// match this signature.
inline constexpr Signature<1> kStreamStop{"stream_stop", {keyword_only("mode", "\"tee\"")}};
inline constexpr Signature<2> kCommand{"command", {required("verb"), optional("args")}};
// All eleven dial parameters are positional-or-keyword, and targets is the only required one.
inline constexpr Signature<11> kDial{
    "dial",
    {required("targets"), optional("strategy"), optional("timeout"), optional("headers"),
     optional("profile"), optional("from_uri"), optional("from_display"),
     optional("p_asserted_identity"), optional("privacy"), optional("on_answer"),
     optional("ringback")}};
// Every record_start parameter is optional, so record_start() alone is a complete call.
inline constexpr Signature<5> kRecordStart{
    "record_start",
    {optional("direction"), optional("channels"), optional("max_duration_ms"),
     optional("silence_ms"), optional("path")}};
inline constexpr Signature<1> kRecordStop{"record_stop", {optional("recording_id")}};

// Each of these uses the fast-call convention. args holds nargs positional values followed by the
// keyword values, and kwnames is a tuple naming those keyword values, or null when none were
// passed.
PyObject* answer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* answer_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* answer_anchored(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* ring(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* progress(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* reject(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* hangup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* drop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* cancel_dial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* refer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* transfer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* accept_refer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* reject_refer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* complete_refer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bridge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* unbridge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* replace_peer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* route(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* set_header(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* get_header(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* remove_header(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* set_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* get_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* play(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* play_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* dtmf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* hold(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* unhold(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* stream_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* stream_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// next_event uses the plain two-pointer form instead of the fast-call one. No Signature constant
// above describes it, so it has no parsed arguments.
PyObject* next_event(PyObject* self, PyObject*);
// dial is declared after next_event; whatever depends on the table order must follow this order.
PyObject* dial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* record_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* record_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The class's method table, in the order the class declares its methods.
PyMethodDef* method_table();

}  // namespace fenwix::py::call
