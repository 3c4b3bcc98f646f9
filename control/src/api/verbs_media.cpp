// The Call verbs of playback and DTMF, recording and streaming.
#include "api/verbs.hpp"

#include "convert/verb_args.hpp"

namespace fenwix::py::call {

// convert_play_source turns the several source arguments into the one `source`. The send
// dereferences it, so that conversion must fill it whenever it returns true. The source is settled
// before repeat, so when both are bad the source's error is the one raised.
PyObject* play(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<std::string> file;
  std::optional<std::uint64_t> db_id;
  std::optional<Bytes> blob;
  // repeat is kept as an untyped object and is turned into options.repeat only by
  // convert_play_repeat.
  PyObject* repeat = nullptr;
  fenwix::PlayOptions options;
  std::optional<std::string> tone;
  std::optional<std::string> url;
  if (!parse_args(kPlay, args, nargs, kwnames, file, db_id, blob, repeat, options.start_ms,
                  options.duration_ms, options.to_tag, tone, url, options.gain_decibels)) {
    return nullptr;
  }
  std::optional<fenwix::PlaySource> source;
  if (!convert_play_source(std::move(file), db_id, std::move(blob), std::move(tone), std::move(url),
                         source)) {
    return nullptr;
  }
  if (!convert_play_repeat(repeat, options.repeat)) return nullptr;
  return send_none(kPlay, self, SipVerb::Play, fenwix::play_args(*source, options));
}

PyObject* play_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  std::string file;
  if (!parse_args(kPlayFile, args, nargs, kwnames, file)) return nullptr;
  // play_file builds a file source directly and sends default PlayOptions. It uses the same Play
  // verb as play but none of play's conversions.
  const fenwix::PlaySource source{fenwix::PlaySource::File{std::move(file)}};
  return send_none(kPlayFile, self, SipVerb::Play, fenwix::play_args(source, fenwix::PlayOptions{}));
}

// digits goes to dtmf_args as given; this method makes no check of its characters.
PyObject* dtmf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string digits;
  fenwix::DtmfOptions options;
  if (!parse_args(kDtmf, args, nargs, kwnames, digits, options.duration_ms, options.volume_dbm0,
                  options.pause_ms, options.to_tag)) {
    return nullptr;
  }
  return send_none(kDtmf, self, SipVerb::Dtmf, fenwix::dtmf_args(digits, options));
}

// ---------------------------------------------------------------------------
// Recording and streaming

PyObject* record_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  std::optional<std::string> direction;
  std::optional<std::string> channels;
  fenwix::RecordOptions options;
  if (!parse_args(kRecordStart, args, nargs, kwnames, direction, channels, options.max_duration_ms,
                  options.silence_ms, options.path)) {
    return nullptr;
  }
  // direction and channels arrive as strings and are converted into options in that order, so a
  // bad direction is raised before channels is looked at.
  if (!convert_record_direction(direction, options.direction)) return nullptr;
  if (!convert_record_channels(channels, options.channels)) return nullptr;
  // The channel id is read now, in the calling thread, and captured by value, so shaping the reply
  // needs nothing from self. A failed reply becomes its error; a good one becomes the Recording's
  // JSON as a Python value.
  return send(kRecordStart, self, SipVerb::RecordStart, options.to_json(),
              [channel = call_of(self).channel_id()](Result<Json> reply) {
                if (!reply) return error_outcome(std::move(reply.error()));
                return json_outcome(fenwix::Recording::from_reply(*reply, channel).to_json());
              });
}

PyObject* record_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  std::optional<std::string> recording_id;
  if (!parse_args(kRecordStop, args, nargs, kwnames, recording_id)) return nullptr;
  // Without recording_id, an absent value is passed on and record_stop_args builds the args
  // without it.
  return send_none(kRecordStop, self, SipVerb::RecordStop, fenwix::record_stop_args(view(recording_id)));
}

PyObject* stream_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  std::string ws_uri;
  std::optional<std::string> direction;
  std::optional<std::uint8_t> channels;
  // mode starts as "tee", and that value is converted if parse_args leaves it unchanged.
  std::string mode = "tee";
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::string> profile;
  if (!parse_args(kStreamStart, args, nargs, kwnames, ws_uri, direction, channels, mode, sample_rate,
                  profile)) {
    return nullptr;
  }
  fenwix::StreamMode stream_mode{};
  std::optional<fenwix::StreamDirection> stream_direction;
  std::optional<fenwix::StreamChannels> layout;
  // The three conversions short-circuit, so only the first failure is raised, checked in the order
  // mode, direction, channels. Unlike record_start, channels here is a number.
  if (!convert_stream_mode(mode, stream_mode) ||
      !convert_stream_direction(direction, stream_direction) ||
      !convert_stream_channels(channels, layout)) {
    return nullptr;
  }
  return send_none(kStreamStart, self, SipVerb::StreamStart,
                   fenwix::stream_start_args(ws_uri, stream_mode, stream_direction, layout,
                                             sample_rate, view(profile)));
}

PyObject* stream_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  std::string mode = "tee";
  if (!parse_args(kStreamStop, args, nargs, kwnames, mode)) return nullptr;
  // This uses the same starting mode and the same conversion as stream_start.
  fenwix::StreamMode stream_mode{};
  if (!convert_stream_mode(mode, stream_mode)) return nullptr;
  return send_none(kStreamStop, self, SipVerb::StreamStop, fenwix::stream_stop_args(stream_mode));
}

PyObject* stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bare<kStop, SipVerb::Stop>(self, args, nargs, kwnames);
}

}  // namespace fenwix::py::call
