// The _qosdkmm extension: the nodes' inputs, frames, the decoder and the
// stream-type probe. The qosdkmm package wraps these in its Python API.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/qo_logging.h"
#include "core/qo_registry.h"
#include "decoder.h"
#include "frame.h"
#include "hal_mm_file_in.h"
#include "hal_mm_video_in.h"
#include "node_input.h"

namespace py = pybind11;

namespace qopy {

namespace {

// Pulls wait in slices this long, so that Ctrl-C reaches a blocked loop.
constexpr int kSliceMs = 200;

// Closing a node can take a while (a paced file input finishes its current
// wait): let other Python threads run meanwhile, also when the input is
// collected, unless the interpreter is already going down.
struct ReleasingDelete {
  void operator()(NodeInput* in) const {
    if (_Py_IsFinalizing() || !PyGILState_Check()) {
      delete in;
    } else {
      py::gil_scoped_release nogil;
      delete in;
    }
  }
};
using InputHolder = std::unique_ptr<NodeInput, ReleasingDelete>;

void SetParam(NodeInput& in, const std::string& key, const py::handle& value) {
  std::string name;
  const ParamKind kind = in.Lookup(key, &name);
  try {
    switch (kind) {
      case ParamKind::kInt:
        if (!py::isinstance<py::int_>(value)) {
          throw py::type_error(key + " takes an int, not " +
                               std::string(py::str(value.get_type())));
        }
        in.Set(name, value.cast<int>());
        return;
      case ParamKind::kDouble:
        in.Set(name, value.cast<double>());
        return;
      case ParamKind::kString:
        in.Set(name, py::str(value).cast<std::string>());
        return;
      case ParamKind::kUnknown:
        break;
    }
  } catch (const qo::Error& e) {
    throw py::value_error(e.what());
  } catch (const py::cast_error&) {
    throw py::type_error(key + ": value out of the parameter's type");
  }
  throw py::type_error("unknown node parameter " + key);
}

py::object NextFrame(NodeInput& in) {
  for (;;) {
    NodeTask t;
    {
      py::gil_scoped_release nogil;
      t = in.Next(kSliceMs);
    }
    switch (t.kind) {
      case NodeTask::kFrame:
        return py::cast(Frame{std::move(t.data), t.source_id, t.time_stamp});
      case NodeTask::kTimeout: {
        py::object type = py::module_::import("qosdkmm").attr("StreamTimeout");
        PyErr_SetObject(type.ptr(), type(t.error_text, t.error_code).ptr());
        throw py::error_already_set();
      }
      case NodeTask::kEnd:
      case NodeTask::kClosed:
        throw py::stop_iteration();
      case NodeTask::kNothing:
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        break;
    }
  }
}

// The decoder with the pictures a call produced beyond the one it returned.
struct PyDecoder {
  PyDecoder(const std::string& codec, const std::string& out) : decoder(codec, out) {}
  Decoder decoder;
  std::deque<std::unique_ptr<Picture>> pending;
};

py::object ToArray(std::unique_ptr<Picture> p) {
  std::vector<py::ssize_t> shape = {p->height(), p->width()};
  if (p->channels() != 1) shape.push_back(p->channels());
  py::array_t<uint8_t> a(shape);
  uint8_t* out = a.mutable_data();
  bool ok;
  {
    py::gil_scoped_release nogil;
    ok = p->CopyTo(out);
  }
  if (!ok) throw std::runtime_error("cannot map a decoded picture");
  return std::move(a);
}

py::object Decode(PyDecoder& d, const py::object& unit) {
  std::vector<std::unique_ptr<Picture>> got;
  if (py::isinstance<Frame>(unit)) {
    const Frame& f = unit.cast<const Frame&>();
    const qo::ExtInfo* ext = f.array.GetExtInfo();
    if (ext != nullptr && ext->kind == 2) throw py::value_error("a raw frame needs no decoder");
    const auto* data = static_cast<const uint8_t*>(f.array.GetTensorData());
    const size_t size = f.array.GetTensorDataSize();
    py::gil_scoped_release nogil;
    d.decoder.Decode(data, size, f.array, &got);
  } else {
    py::buffer_info b = py::reinterpret_borrow<py::buffer>(unit).request();
    py::gil_scoped_release nogil;
    d.decoder.Decode(static_cast<const uint8_t*>(b.ptr), static_cast<size_t>(b.size * b.itemsize),
                     qo::NDArray(), &got);
  }
  for (auto& p : got) d.pending.push_back(std::move(p));
  if (d.pending.empty()) return py::none();
  std::unique_ptr<Picture> first = std::move(d.pending.front());
  d.pending.pop_front();
  return ToArray(std::move(first));
}

py::list Flush(PyDecoder& d) {
  std::vector<std::unique_ptr<Picture>> got;
  {
    py::gil_scoped_release nogil;
    d.decoder.Flush(&got);
  }
  py::list out;
  for (auto& p : d.pending) out.append(ToArray(std::move(p)));
  d.pending.clear();
  for (auto& p : got) out.append(ToArray(std::move(p)));
  return out;
}

int StreamType(const std::string& uri) {
  py::gil_scoped_release nogil;
  const qo::PackedFunc* f = qo::Registry::Get("qo.mm.video.in.stream.type");
  if (f == nullptr) throw std::runtime_error("libqosdkmm registered no stream.type function");
  return static_cast<int>((*f)(uri).AsInt64());
}

// "scheme://user:secret@host" becomes "scheme://user:***@host".
std::string MaskPasswords(std::string text) {
  for (size_t from = 0; (from = text.find("://", from)) != std::string::npos; from += 3) {
    const size_t end = text.find_first_of("/ \t\n", from + 3);
    const size_t at = text.rfind('@', end == std::string::npos ? text.size() : end);
    const size_t colon = text.find(':', from + 3);
    if (at != std::string::npos && at > from && colon < at) {
      text.replace(colon + 1, at - colon - 1, "***");
    }
  }
  return text;
}

void PrintMasked(const std::string& text) {
  std::fputs(MaskPasswords(text).c_str(), stderr);
  std::fflush(stderr);
}

// Everything the library says goes to standard error, never into a
// program's standard output: node messages by the framework's threshold, the
// layers' own texts only at the detail level.
void RouteLibraryOutput() {
  qo::SetLogSink(PrintMasked);
  auto layer = [](const char* text, void*) {
    if (qo::g_log_level <= 1 && text != nullptr) PrintMasked(text);
  };
  qo_VideoStreamSetLogSink(layer, nullptr);
  qo_VideoFileSetLogSink(layer, nullptr);
}

}  // namespace

}  // namespace qopy

PYBIND11_MODULE(_qosdkmm, m) {
  using namespace qopy;
  m.doc() = "libqosdkmm's source nodes, frames and decoders (use the qosdkmm package)";
  // Warnings and errors only, unless the program asks for more.
  qo::g_log_level = 3;
  RouteLibraryOutput();
  BindFrame(m);

  py::class_<NodeInput, InputHolder>(m, "_Input")
      .def(py::init<const std::string&>(), py::arg("node"))
      .def("_set", &SetParam)
      .def("_open", &NodeInput::Open, py::call_guard<py::gil_scoped_release>())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &NextFrame)
      .def("close", &NodeInput::Close, py::call_guard<py::gil_scoped_release>(),
           "Stops the node; a loop waiting in another thread ends. Idempotent.")
      .def(
          "last_error",
          [](NodeInput& in) {
            std::string text;
            const int code = in.LastError(&text);
            return py::make_tuple(code, text);
          },
          "(code, text) of the running stream's failure; (-1, '') without a stream.")
      .def("_stats", &NodeInput::StatsJson)
      .def_property_readonly("closed", &NodeInput::closed);

  py::class_<PyDecoder>(m, "_Decoder")
      .def(py::init<const std::string&, const std::string&>(), py::arg("codec"),
           py::arg("out") = "bgr")
      .def("decode", &Decode, py::arg("unit"))
      .def("flush", &Flush);

  m.def("_stream_type", &StreamType, py::arg("uri"));
  m.def(
      "_set_log_level", [](int level) { qo::g_log_level = level; }, py::arg("level"));
}
