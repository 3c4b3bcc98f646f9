// The methods of the Python Call class, in the order the class declares
// them, each with its docstring's prose (the text signature in front of it
// is written from the method's signature).
#include <span>

#include "api/call_methods.hpp"
#include "capi/methods.hpp"

namespace fenwix::py::call {

// Builds the method list of the Python Call class and returns it in the PyMethodDef form. The
// first call initialises the function-local static array, and C++ makes that initialisation
// thread-safe and one-time. Every later call reuses the same array and hands it to
// py::method_table again. Each entry pairs a name constant (only next_event is given as a literal)
// with a C++ function and docstring prose. The docstrings describe argument checks (ValueError,
// TypeError) and switch replies that are carried out elsewhere. When a verb's arguments or
// behaviour change, its prose here has to change with it, or help() will describe a call that no
// longer exists.
PyMethodDef* method_table() {
  // Entries are kept in the order the class declares its methods, so a new verb is added at its
  // place in that order. Each entry binds exactly one function. kTransfer is bound to transfer,
  // not to refer, even though its prose calls it an alias. answer, answer_with, progress, reject
  // and hangup are given an empty string as their prose. The array's element type is Method, not
  // PyMethodDef, so kMethods itself is never the table CPython reads. It is static, so its entries
  // and the string literals they hold have static storage duration and stay valid for the whole
  // program.
  static const Method kMethods[] = {
      method(kAnswer, answer, ""),
      method(kAnswerWith, answer_with, ""),
      method(kAnswerAnchored, answer_anchored,
           "Answer the parked A-leg and anchor its media on the media engine, in one act.\n"
           "\n"
           "This is the verb form of the routing script's handover with answer, and how an\n"
           "application that accepted an un-answered handover connects the call after\n"
           "holding it open with ``ring()``. A plain ``answer()`` sends a 2xx and anchors\n"
           "nothing, and answering first and attaching a stream afterwards is not the same\n"
           "thing: the received-from address, echo cancellation and voice-activity\n"
           "detection are properties of the answer.\n"
           "\n"
           "``profile`` names a media profile (the switch's default is \"voice_ai\").\n"
           "``ws_uri`` overrides that profile's WebSocket bridge URI for this call; the\n"
           "switch expands {call_id}, {from_tag}, {from_user} and {to_user} in it, where\n"
           "{call_id} is the SIP Call-ID (``sip_call_id``), not the control-plane\n"
           "``call_id``.\n"
           "\n"
           "Synthesising the RFC 3264 answer against the media engine is a fenwix-rtp\n"
           "capability: on rtpengine or rtpproxy this raises ControlError with code\n"
           "\"unavailable\" rather than sending a 200 with nothing behind it. On any media\n"
           "failure the 2xx is never sent and the call stays parked, to be retried with\n"
           "another profile or rejected.\n"),
      method(kRing, ring,
           "Send 180 Ringing: alerting only, without early media.\n"
           "\n"
           "RFC 3261 section 13.2.1 makes the 180 the callee-is-being-alerted signal, and\n"
           "RFC 3960 section 3.1 puts early media on a response that carries SDP: two\n"
           "different acts, and so two verbs. Ring for as long as the application's own\n"
           "policy says, then answer.\n"),
      method(kProgress, progress, ""),
      method(kReject, reject, ""),
      method(kHangup, hangup, ""),
      method(kDrop, drop,
           "Abandon an un-answered call with nothing on the wire, and release it.\n"
           "\n"
           "No final response and no CANCEL are sent. This is the only silent way out of a\n"
           "parked call: ``reject()`` and an un-answered ``hangup()`` both answer, and on a\n"
           "SIP port reachable from the internet a 404 for an unclaimed number confirms\n"
           "the number to an enumeration sweep.\n"
           "\n"
           "It is not a way to hang up: an answered dialog is owed a BYE (RFC 3261\n"
           "section 15), so an answered call raises ControlError with code\n"
           "\"invalid_state\" (use ``hangup()`` there), and a call that has already ended\n"
           "raises code \"not_found\".\n"
           "\n"
           "``reason`` is for the record, not the wire: it reaches the switch's log and\n"
           "call detail record (as ``sip_reason``, beside ``disconnect_initiator``\n"
           "\"control\" and no response code).\n"
           "\n"
           "``ban=True`` also scores the caller's source address toward an automatic ban\n"
           "in the switch's ``security.failed_auth_ban`` store, so that a source the\n"
           "controller keeps dropping is refused at the transport before its next INVITE\n"
           "is parsed. One drop is a strong signal over TCP, TLS, WS or WSS, whose\n"
           "handshake proved the address, and counts once over UDP. It does nothing when\n"
           "``failed_auth_ban`` is not configured; addresses in ``trusted_cidrs`` are\n"
           "never scored, and a refused drop scores nothing.\n"),
      method(kCancelDial, cancel_dial,
           "Give up on the dial ringing for this call and leave the caller alone.\n"
           "\n"
           "Every phone still ringing is CANCELled, each reported by \"DialBranchFailed\"\n"
           "with cause cancelled, and the dial ends in \"DialFailed\" with code 487. The\n"
           "caller is exactly as the dial found it, still the application's, and free to\n"
           "be dialled again (``hangup()`` ends the caller as well). ``reason`` is\n"
           "reported as the cause of a bridging dial's \"DialFailed\" (by default\n"
           "cancelled). The switch refuses with \"invalid_state\" when nothing is ringing,\n"
           "and once a phone has answered and is being bridged.\n"),
      method(kRefer, refer,
           "Blind-transfer the call to ``to`` by sending a REFER.\n"
           "\n"
           "The reply only says that the REFER is on the wire. The outcome arrives later\n"
           "on the call's event stream as zero or more \"TransferProgress\" events and\n"
           "exactly one \"TransferCompleted\" or \"TransferFailed\" (RFC 3515 section\n"
           "2.4.4); ``is_transfer_final()`` and ``transfer_outcome()`` recognise them.\n"),
      method(kTransfer, transfer,
           "Blind-transfer alias for `refer`."),
      method(kAcceptRefer, accept_refer,
           "Accept the pending inbound REFER (announced by a \"TransferRequested\" event)\n"
           "and run the transfer.\n"
           "\n"
           "``mode`` is \"terminate\" or \"transparent\", or \"controller\" (below), and is\n"
           "sent as given. ``target`` overrides the Refer-To URI and ``next_hop`` steers\n"
           "egress. A transparent transfer dials no leg, so the identity arguments and\n"
           "``aor`` apply to \"terminate\" only. ``aor`` dials the target over the flow its\n"
           "phone registered on: all registered contacts ring, the first to answer wins\n"
           "and the others are cancelled; it cannot be combined with ``target``.\n"
           "``profile`` names the media profile for the pairing the transfer creates and\n"
           "is needed when the call is anchored with a direction-bound profile such as\n"
           "\"srtp_to_rtp\" (commonly \"rtp_passthrough\" is passed). ``privacy`` is\n"
           "\"allowed\" or \"restricted\". ``number_policy`` and ``format`` (\"e164\",\n"
           "\"plain\", \"international\", \"national\") are refused by the switch when given\n"
           "together. With no pending REFER the switch answers not_found.\n"
           "\n"
           "With ``mode=\"controller\"`` the application carries out the transfer itself:\n"
           "the switch answers 202, sends the first sipfrag NOTIFY and dials nothing. The\n"
           "application moves the parties with ``bridge()``, ``unbridge()``,\n"
           "``replace_peer()`` or ``dial()`` and then reports with ``complete_refer()``.\n"
           "``timeout`` is the number of seconds it has to report in (the switch's\n"
           "default is 60, its maximum 180), after which the switch reports 503 to the\n"
           "referrer and sends the application a \"TransferTimedOut\" event whose payload\n"
           "carries \"reason\" (\"timeout\"), \"code\" (503) and \"referrer_leg\" (\"a\" or\n"
           "\"b\"). In this mode every argument but ``timeout`` raises ValueError, and\n"
           "``timeout`` raises ValueError in every other mode.\n"),
      method(kRejectRefer, reject_refer,
           "Reject the pending inbound REFER with a final non-2xx response whose status\n"
           "is ``code`` (such as 603 Decline). With no pending REFER the switch answers\n"
           "not_found.\n"),
      method(kCompleteRefer, complete_refer,
           "Report the outcome of a controller transfer (``accept_refer(mode=\"controller\")``).\n"
           "\n"
           "The switch sends the referrer the sipfrag NOTIFY that ends its subscription,\n"
           "with ``code`` (200 to 699; a 2xx for success) as the status and ``reason`` as\n"
           "the reason phrase. It must be sent before the referrer's leg is released\n"
           "(afterwards not_found); with no controller transfer open on the call the\n"
           "switch answers invalid_state.\n"),
      method(kBridge, bridge,
           "Join this call to the answered leg ``with_channel`` so that the two parties\n"
           "hear each other.\n"
           "\n"
           "This call is the anchor: it keeps its media session, its ports and everything\n"
           "attached to them, while the other leg's own media session is deleted and it\n"
           "becomes the second party on this one's. So bridge into the leg whose media you\n"
           "want to keep (the one being recorded, teed, or carrying the prompt). Both legs\n"
           "must already be answered.\n"
           "\n"
           "``on_peer_hangup`` is \"hangup\" (the switch's default) to tear the survivor\n"
           "down when its partner leaves, or \"hold\" to keep it up, held and still owned,\n"
           "so that it can be bridged to somebody else; anything else raises ValueError.\n"
           "\n"
           "Returns as soon as the media has been re-pointed and the first re-INVITE is\n"
           "on the wire, which is offered, not bridged: a bridge is two RFC 3261 section\n"
           "14 re-INVITEs across two dialogs, so the outcome arrives on the event stream\n"
           "as exactly one \"ChannelBridged\" or \"BridgeFailed\", on both channels. Resolves\n"
           "to the reply's result, {\"channel\", \"with\", \"call_id\", \"peer_call_id\",\n"
           "\"anchored\", \"on_peer_hangup\", \"state\": \"bridging\"}. The switch refuses\n"
           "with code \"not_found\" (no such leg), \"invalid_state\" (a leg has not\n"
           "answered, is already bridged, has a re-INVITE outstanding, or carries no\n"
           "media description), \"bad_request\" (the same leg named twice), \"forbidden\"\n"
           "(the other channel belongs to another application) or \"unsupported_verb\"\n"
           "(the media backend cannot express it).\n"),
      method(kUnbridge, unbridge,
           "Break this call's bridge, keeping both legs.\n"
           "\n"
           "Both legs stay answered, owned and held, re-offered \"a=sendonly\" (RFC 3264\n"
           "section 8.4, which RFC 6337 section 3.1 prefers to a connection address of\n"
           "0.0.0.0). Neither is hung up: that would be indistinguishable from two\n"
           "hangups and would take away calls the application still owns. A later\n"
           "``bridge()`` re-offers \"sendrecv\".\n"
           "\n"
           "``reason`` is free text carried on the \"ChannelUnbridged\" event that both\n"
           "channels receive (the switch's default is \"unbridged\"). Resolves to the\n"
           "reply's result, {\"channel\", \"with\", \"reason\", \"state\": \"unbridged\"},\n"
           "where \"with\" is the channel id of the leg that was on the other side. A call\n"
           "that is not bridged is refused with \"invalid_state\".\n"),
      method(kReplacePeer, replace_peer,
           "Replace one leg of this answered call with a new leg to ``target`` (a URI) or\n"
           "``aor`` (every phone registered at that address-of-record), without any\n"
           "REFER. Exactly one of the two is required.\n"
           "\n"
           "The switch dials the target as a new leg on the same call and keeps the\n"
           "replaced leg up while the target rings (the surviving party hears ringback),\n"
           "re-anchors the surviving party's media, and once the target answers promotes\n"
           "it and sends BYE to the replaced leg. A target that refuses or never answers\n"
           "leaves the call as it was.\n"
           "\n"
           "``replace_a_leg`` False (the switch's default) replaces the callee, True the\n"
           "caller. ``timeout`` bounds the ring in seconds, 0 meaning no ring policy.\n"
           "``profile`` names the media profile for the new pairing, as for\n"
           "``accept_refer()``. ``next_hop``, ``from_uri``, ``from_display``,\n"
           "``p_asserted_identity``, ``privacy`` (\"allowed\" or \"restricted\"),\n"
           "``headers``, ``number_policy`` and ``format`` shape the new leg.\n"
           "\n"
           "Resolves to the reply's result, {\"channel\", \"replacement\": \"dialing\",\n"
           "\"target\"}, as soon as the INVITE is on the wire; the outcome arrives as a\n"
           "\"PeerReplaced\" or \"ReplaceFailed\" event. The switch answers not_found (no\n"
           "such call, or nobody registered at ``aor``), invalid_state (not answered, no\n"
           "peer leg, or a replacement already in flight) or bad_request (a target that\n"
           "does not parse or route).\n"),
      method(kRoute, route,
           "Un-park the call and dial the B-leg through the switch's least-cost-routing\n"
           "sequential-failover engine, returning control of the call to the switch.\n"
           "\n"
           "``targets`` is a non-empty list of carriers tried cheapest-first, each a bare\n"
           "URI str or a dict with \"uri\" and optionally \"next_hop\", \"headers\",\n"
           "\"timeout\" and \"reroute_after_progress\". A target's \"timeout\" bounds the wait\n"
           "for it to show progress (a 101 to 199 response); one that has shown progress\n"
           "keeps the call past it, and the call then fails with 408, unless it sets\n"
           "\"reroute_after_progress\" to True. That flag must be a bool (anything else\n"
           "raises TypeError) and is sent only when true.\n"
           "\n"
           "``strategy`` defaults to \"sequential\" and is sent as given; the switch's\n"
           "version 1 supports only sequential and single, and refuses anything else with\n"
           "ControlError code \"unsupported_verb\". ``headers`` applies to every attempt's\n"
           "B-leg INVITE.\n"
           "\n"
           "Resolves to the reply's result, {\"channel\", \"state\": \"routing\", \"targets\":\n"
           "N}. An empty or invalid target list is refused by the switch with\n"
           "\"bad_request\", a call that is already gone with \"not_found\".\n"),
      method(kSetHeader, set_header,
           "Set a header on the stored A-leg INVITE (added, or replaced if present)."),
      method(kGetHeader, get_header,
           "Read a header of the stored A-leg INVITE: its value as a str, or None when\n"
           "the INVITE has no such header."),
      method(kRemoveHeader, remove_header,
           "Remove a header from the stored A-leg INVITE."),
      method(kSetVar, set_var,
           "Set a channel variable."),
      method(kGetVar, get_var,
           "Read a channel variable: its value as a str, or None when it is not set."),
      method(kPlay, play,
           "Play an announcement on the A-leg media; fire-and-forget.\n"
           "\n"
           "Pass exactly one source, or ValueError is raised:\n"
           "\n"
           "- ``file`` (str);\n"
           "- ``db_id`` (int);\n"
           "- ``blob`` (bytes, base64-encoded on the wire);\n"
           "- ``tone``: a preset name such as \"ringback_eu\", or a cadence such as\n"
           "  \"425/1000,0/4000*inf\";\n"
           "- ``url``: a web URL, plain or secure, that the media engine fetches.\n"
           "\n"
           "The rest shape playback. ``repeat`` is the total play count, or \"inf\" to\n"
           "play until stopped (music on hold, ended by ``stop()``); any other value\n"
           "raises ValueError. ``gain_decibels`` plays louder (positive) or quieter\n"
           "(negative) by that many decibels. ``start_ms``, ``duration_ms`` and\n"
           "``to_tag`` are passed to the switch as given.\n"
           "\n"
           "The awaitable resolves to None once the switch has accepted the command;\n"
           "\"PlayStarted\" and \"PlayFinished\" follow on the call's event stream. A call\n"
           "with no anchored media session raises ControlError with code \"not_found\".\n"),
      method(kPlayFile, play_file,
           "Convenience for `play(file=...)` with default options."),
      method(kStop, stop,
           "Stop the announcement currently playing on the A-leg media."),
      method(kDtmf, dtmf,
           "Inject DTMF digits toward the A-leg; fire-and-forget.\n"
           "\n"
           "The optional ``duration_ms``, ``volume_dbm0``, ``pause_ms`` and ``to_tag``\n"
           "shape the tones. The digits are sent as given; the switch decides what it\n"
           "accepts.\n"),
      method(kHold, hold,
           "Silence the call's media in both directions on the media engine.\n"
           "\n"
           "This is a media gate, not a SIP hold: nothing is sent on either dialog, so no\n"
           "phone shows a held call. A call whose media the engine only relays raises\n"
           "ControlError with code \"invalid_state\". To hold one party of a bridge, use\n"
           "``unbridge()``.\n"),
      method(kUnhold, unhold,
           "Restore the call's media after a `hold`."),
      method(kStreamStart, stream_start,
           "Attach a WebSocket audio stream to ``ws_uri``.\n"
           "\n"
           "``mode`` picks one of two opposite operations:\n"
           "\n"
           "- \"tee\" (the default) is additive: a copy of the call's decoded audio\n"
           "  streams to ``ws_uri`` while the call keeps relaying, for transcription,\n"
           "  agent assist and compliance;\n"
           "- \"bridge\" is a takeover: the WebSocket server becomes the leg's far side and\n"
           "  the call's own media path is unwired; on a leg that already has a bridge it\n"
           "  re-points in place.\n"
           "\n"
           "The mode is always sent, the default included, so that a server whose own\n"
           "default moved can never turn a transcription into a takeover.\n"
           "\n"
           "``direction``, ``channels`` and ``sample_rate`` shape a tee only, and the\n"
           "server refuses them alongside \"bridge\": ``direction`` is \"both\" (the\n"
           "default), \"caller\" or \"callee\"; ``channels`` is 1 (mixed mono) or 2\n"
           "(caller/callee stereo, only with \"both\"); ``sample_rate`` is the L16 rate in\n"
           "Hz, a multiple of 1000 within 8000 to 48000. A bad ``mode``, ``direction`` or\n"
           "``channels`` raises ValueError before anything is sent.\n"
           "\n"
           "``profile`` shapes a bridge only (it is refused on a tee): the name of a media\n"
           "profile on the server whose bridge settings (wire rate, noise suppression,\n"
           "echo cancellation, voice-activity detection, barge-in) the bridge runs with,\n"
           "as an answer with a WebSocket URI would. Without it the bridge runs at the\n"
           "leg's own rate with uplink processing off.\n"
           "\n"
           "``ws_uri`` may use {call_id}, {from_tag}, {from_user} and {to_user}, which the\n"
           "switch expands before the engine sees it; {call_id} is the call's SIP Call-ID\n"
           "(``sip_call_id``), not the control-plane ``call_id``. This is a fenwix-rtp\n"
           "capability only: rtpengine and rtpproxy raise ControlError with code\n"
           "\"unsupported_verb\".\n"),
      method(kStreamStop, stream_stop,
           "Detach the WebSocket stream of ``mode`` (\"tee\" or \"bridge\").\n"
           "\n"
           "The mode is always sent, the default included, so that a server whose own\n"
           "default moved can never detach a takeover when a tee was meant. A tee detach\n"
           "is idempotent. A bridge detach is not: the engine refuses one where there is\n"
           "no relay to hand the call back to, and that raises ControlError rather than\n"
           "leaving a live call with no audio path.\n"),
      method(kCommand, command,
           "Send an arbitrary SIP verb + args, returning the reply `result` object."),
      method("next_event", next_event,
           "Await the next event for this call — a dict `{kind, payload}` or `None`.\n"
           "\n"
           "Returns a coroutine. The event leaves the call's queue only when the\n"
           "coroutine runs to receive it, so a read cancelled at any moment (by a\n"
           "time-out of ``asyncio.wait_for`` or ``asyncio.timeout``, ``Task.cancel`` or a\n"
           "failing ``TaskGroup``) takes nothing: the event stays for the next read.\n"
           "An event already queued is returned without waiting for the event loop."),
      method(kDial, dial,
           "Ring one or more targets as B-legs while the caller stays unanswered and the\n"
           "application keeps the channel.\n"
           "\n"
           "The difference from ``route()`` is who holds the call afterwards: ``route()``\n"
           "hands it back to the switch (the application gets StasisEnd with reason\n"
           "routed and loses it), so there is no way to say \"ring the extension, and if\n"
           "nobody answers, voicemail\" without answering the caller first, which starts\n"
           "billing before anyone picks up, records an unanswered call as answered and\n"
           "denies the caller the callee's own ringback. The first 2xx answers the caller\n"
           "with the winner's SDP and the pair becomes an ordinary two-leg call, still\n"
           "owned by the application; a failure or a timeout arrives as a \"DialFailed\"\n"
           "event with the caller still ringing and still parked.\n"
           "\n"
           "Every branch is named on the event stream: \"DialBranch\" when it is created,\n"
           "then \"DialBranchFailed\" (with code, reason and a cause of rejected, timeout,\n"
           "cancelled or unsent) or \"DialAnswered\". Each carries \"leg_id\" and\n"
           "\"leg_sip_call_id\", the Call-ID the branch's INVITE went out with, and\n"
           "\"DialFailed\" lists every branch under \"branches\".\n"
           "\n"
           "Each target is a dict. One with \"uri\" (and optionally \"next_hop\" and\n"
           "\"headers\") is dialled as written and resolved by DNS. One with \"aor\" is forked\n"
           "to every contact registered against it, each branch over that contact's own\n"
           "captured flow: the only way to reach a phone registered over TCP, TLS or WSS\n"
           "behind NAT. A bare string is refused because it does not say which was meant,\n"
           "and the wrong one places a call that connects to nothing while the trace\n"
           "looks healthy. Either form may carry \"to\", the branch's called party (its To\n"
           "URI): the target's URI is the Request-URI, and without \"to\" the B-leg's To\n"
           "keeps the caller's user at the target's host, right for a forward and wrong\n"
           "for a divert. The switch keeps it as the leg's dialog To, so a \"headers\"\n"
           "override is no substitute.\n"
           "\n"
           "``strategy`` is \"parallel\" or \"sequential\" and ``timeout`` the ring timeout\n"
           "in seconds; each left out takes the server's default (parallel, 30 s).\n"
           "``headers`` applies to every branch's INVITE. ``profile`` names a configured\n"
           "media profile and anchors both legs through it.\n"
           "\n"
           "``from_uri``, ``from_display``, ``p_asserted_identity`` and ``privacy``\n"
           "(\"allowed\" or \"restricted\") present a calling identity of the application's\n"
           "choosing, which a ``headers`` entry cannot do because From is managed by the\n"
           "switch on a B-leg. ``privacy=\"restricted\"`` anonymises From and asserts\n"
           "\"Privacy: id\" while ``p_asserted_identity`` keeps the real identity for the\n"
           "trusted next hop (RFC 3323 section 4.1, RFC 3325 section 9.1, 3GPP TS 24.607).\n"
           "\n"
           "``on_answer=\"bridge\"`` rings phones for a caller the application has already\n"
           "answered and anchored (``answer_anchored()``), which lets it play a greeting\n"
           "and a menu first, and bridges the first phone to pick up; each phone is a call\n"
           "the switch places itself, and none of the caller's INVITE headers reach it.\n"
           "``ringback`` is what the caller hears while phones alert: a tone preset or\n"
           "cadence (such as \"ringback_eu\" or \"425/1000,0/4000*inf\"), True for the\n"
           "default or False for none; left out, the server plays ringback_eu. It raises\n"
           "ValueError without ``on_answer=\"bridge\"``. An answer is kept only once its\n"
           "phone is bridged: a phone whose bridge fails is hung up (\"DialBranchFailed\"\n"
           "with cause bridge_failed) and the dial goes on; \"DialAnswered\" names the\n"
           "bridged phone and a channel the switch minted for it; \"DialFailed\" carries a\n"
           "cause and leaves the caller answered and owned.\n"
           "\n"
           "Resolves to {\"channel\", \"targets\", \"strategy\", \"timeout\"}, where \"targets\"\n"
           "counts the branches the server resolved (one address-of-record registered on\n"
           "three devices reports three). A bridging dial adds \"on_answer\", \"group_id\",\n"
           "\"total_timeout\", \"ringback\" and \"branches\" (one dict per phone, as its\n"
           "\"DialBranch\" event names it). The switch refuses with code \"not_found\" (the\n"
           "call is gone, or no target yielded a branch), \"invalid_state\" (already\n"
           "answered; for a bridging dial: not answered, not anchored, already bridged, or\n"
           "a dial already in progress), \"bad_request\" or \"unsupported_verb\".\n"),
      method(kRecordStart, record_start,
           "Record the call's decoded audio to a WAV file.\n"
           "\n"
           "Resolves to {\"channel\", \"recording_id\"}: the recording id is what a later\n"
           "``record_stop()`` addresses and what the \"RecordingFinished\" event carries.\n"
           "The reply is not the file. \"RecordingFinished\" fires when the file is closed\n"
           "and names its path; an application that mails the audio has to wait for it,\n"
           "since acting on the reply races a half-written file.\n"
           "\n"
           "``direction`` is \"ingress\" (the switch's default: what the parties sent,\n"
           "which is what a recorded message is), \"egress\" or \"both\"; ``channels`` is\n"
           "\"mono\" (the default) or \"stereo\". Either may be spelled in any letter case;\n"
           "any other value raises ValueError. ``max_duration_ms`` and ``silence_ms`` are\n"
           "the two stop conditions a voicemail greeting announces, evaluated by the\n"
           "media engine where the decoded audio is; each left out takes the server's\n"
           "own default.\n"
           "\n"
           "This is not ``li.record()`` or SIPREC, which hand a recording server its own\n"
           "leg: it writes a file, and works on a single-leg, engine-terminated call,\n"
           "which is what a voicemail box is. It is a fenwix-rtp capability only:\n"
           "rtpengine and rtpproxy raise ControlError with code \"unsupported_verb\", and\n"
           "a call with no anchored media session raises code \"not_found\".\n"),
      method(kRecordStop, record_stop,
           "Stop the recording named by ``recording_id``, or every recording on the call\n"
           "when it is left out.\n"
           "\n"
           "Resolves once the engine has accepted the stop; the file is not closed yet.\n"
           "\"RecordingFinished\" says when it is, and carries the path and the reason\n"
           "(\"stopped\", \"max_duration\", \"silence\", \"call_ended\", \"error\").\n"),
  };
  // kMethods is handed over whole, and it contains no count and no closing entry of its own.
  // Producing the PyMethodDef array that CPython reads from a type's method table is left to
  // py::method_table. Whatever pointer it returns is what this function returns, unchanged and
  // without any check here. Because kMethods is built only on the first call, calling method_table
  // more than once passes the same entries each time.
  return py::method_table(kMethods);
}

}  // namespace fenwix::py::call
