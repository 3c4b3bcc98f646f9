// Owning references to Python objects, and the interpreter lock.
//
// Unless a declaration says otherwise, everything here must be called with
// the interpreter lock held. This is the bottom of the module: it knows the
// CPython API and nothing of the switch.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <utility>

namespace fenwix::py {

// ---------------------------------------------------------------------------
// Owning references

// Owns one strong reference, or nothing. Moving transfers it; copying is
// spelled `clone()` so that every new reference is visible in the code. It
// must be used and destroyed with the interpreter lock held; use
// `AnyThreadRef` for references that other threads may drop.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (typically a C API result); null stays empty.
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Takes a new reference to a borrowed object; null stays empty.
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  Ref clone() const noexcept { return borrow(object_); }
  PyObject* get() const noexcept { return object_; }
  // Gives up ownership: the caller now owns the reference (a new reference
  // for a C API return value).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset() noexcept { Py_XDECREF(std::exchange(object_, nullptr)); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// True when the calling thread holds the interpreter lock. Callable anywhere.
inline bool holds_interpreter() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

// Owns one strong reference and may be moved to, and destroyed on, any
// thread. Creating it, `get()` and `clone()` need the interpreter lock.
// Destroying it with the lock held releases the reference at once; without
// it the reference goes to the deferred-release pool, which the module
// empties the next time its own code holds the lock. Once the interpreter is
// going away, a reference dropped without the lock is leaked on purpose:
// nothing may touch the interpreter any more.
class AnyThreadRef {
 public:
  AnyThreadRef() noexcept = default;
  explicit AnyThreadRef(Ref ref) noexcept : object_(ref.release()) {}
  AnyThreadRef(AnyThreadRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  AnyThreadRef& operator=(AnyThreadRef&& other) noexcept {
    if (this != &other) {
      drop(std::exchange(object_, std::exchange(other.object_, nullptr)));
    }
    return *this;
  }
  AnyThreadRef(const AnyThreadRef&) = delete;
  AnyThreadRef& operator=(const AnyThreadRef&) = delete;
  ~AnyThreadRef() { drop(object_); }

  PyObject* get() const noexcept { return object_; }
  Ref clone() const noexcept { return Ref::borrow(object_); }
  // Back to a plain reference; needs the lock.
  Ref take() noexcept { return Ref::steal(std::exchange(object_, nullptr)); }
  void reset() noexcept { drop(std::exchange(object_, nullptr)); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  static void drop(PyObject* object) noexcept;
  PyObject* object_ = nullptr;
};

// Releases the references that other threads dropped. Cheap when there are
// none (one atomic load). Needs the lock.
void release_deferred_refs() noexcept;
// Parks a reference in the pool even though the caller holds the lock, for
// objects that must not be released from where the caller is (for example
// a weak reference inside its own callback). Needs the lock.
void defer_release(Ref ref) noexcept;
// Number of references waiting in the pool (for tests). Any thread.
std::size_t deferred_ref_count() noexcept;

// ---------------------------------------------------------------------------
// Interpreter lock

// Acquires the interpreter lock for the current thread, re-entrantly, for the
// guard's scope. Only for threads that know the interpreter is alive; code
// on background threads goes through `attach_if_running` instead.
class GilAcquire {
 public:
  GilAcquire() noexcept : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the lock held by the current thread for the guard's scope.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace fenwix::py
