// Awaitables made in C++: coroutines as a sequence of steps.
//
// An awaitable operation of the system checks its arguments when it is
// called and does its work only when it is awaited.  Its work is a short
// sequence of steps written in C++; between two steps it may await one inner
// awaitable (the caller's executor, another query of the system, ...).
//
// THE RULE: every Python object a coroutine holds between two steps lives in
// its state, a Python list owned by the coroutine object, which the garbage
// collector traverses and clears.  A step is a plain function (a lambda
// without captures, enforced by the type Step) that reads and writes that
// list by slot.  Nothing Python goes into a capture, a static or a C++ heap
// object: a reference the collector cannot see keeps a cycle such as
// `ds.pending = ds.query()` alive forever.  Constants of C++ (a template name,
// a flag) come from the code itself: a template parameter or a traits struct.
// C++ data that must outlive a step goes into the state too, in a Python
// object (a NumPy array, a capsule owning no Python reference).
//
//     enum Slot { SELF, N, SQL };                         // the state's slots
//
//     py::object impl(tw::Bound& a) {
//         tw::check_int("n", a[1]);                       // on the call
//         return tw::coroutine("Owner.query", {a[0], a[1], py::none()}, {
//             [](tw::State& s, py::object) {              // first await
//                 s[SQL] = render(s[SELF], s[N]);
//                 return tw::await_(s[SELF].attr("executor")(s[SQL]));
//             },
//             [](tw::State& s, py::object frame) {        // the executor's result
//                 return tw::result(shape(frame, s[N]));
//             },
//         });
//     }
//     tw::async_method(cls, "query", doc, {tw::arg("self"), tw::arg("n")}, impl);
//
// Each step receives the state and the result of the await that the
// previous step asked for (None for the first step), and returns what
// happens next:
//   tw::await_(x)        await x; its result goes to the next step;
//   tw::await_again(x)   await x; its result comes back to this same step
//                        (a loop over a changing number of awaitables, kept
//                        in the state);
//   tw::carry(v)         no await: the next step runs at once with v;
//   tw::result(v)        the coroutine ends now with v.
// When the last step asks for an await, the coroutine's result is the
// result of that await.  A Python exception thrown by a step (or raised by
// an inner awaitable) ends the coroutine with that exception, as a Python
// coroutine's body would end it: a StopIteration becomes
// RuntimeError("coroutine raised StopIteration") with the StopIteration as
// its __cause__, so it can never pass for the coroutine's own return.  When
// the coroutine ends, its state is released at once.
//
// The object returned by tw::coroutine implements the coroutine protocol:
// __await__ (itself), __iter__, __next__, send, throw and close, and the
// fast send slot.  An inner awaitable is driven as `yield from` drives it:
// its __await__() iterator receives every send, throw and close, what it
// yields goes straight to the event loop, and its StopIteration value feeds
// the next step.  A coroutine runs once: awaiting it again raises
// RuntimeError.  The type is registered with collections.abc.Coroutine, so
// asyncio.run, asyncio.create_task and asyncio.ensure_future accept it.  The
// garbage collector sees the state, the inner iterator and the names; its
// clear releases them and leaves the coroutine finished.
//
// tw::async_def (module function) and tw::async_method (method; params start
// with "self") publish the callable that returns the coroutine: the
// system's function object (function.hpp) carrying asyncio's coroutine
// function mark, so asyncio.iscoroutinefunction is true for it and for its
// bound methods.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/function.hpp"
#include "common/pytype.hpp"

namespace tw {
namespace py = pybind11;

// What a step asks for next.
struct Next {
    enum class Kind { Await, AwaitAgain, Carry, Return };
    Kind kind;
    py::object value;
};

inline Next await_(py::object awaitable) { return Next{Next::Kind::Await, std::move(awaitable)}; }
inline Next await_again(py::object awaitable) { return Next{Next::Kind::AwaitAgain, std::move(awaitable)}; }
inline Next carry(py::object value = py::none()) { return Next{Next::Kind::Carry, std::move(value)}; }
inline Next result(py::object value) { return Next{Next::Kind::Return, std::move(value)}; }

// The coroutine's state: a list of slots (see the rule above).
using State = py::list;

// A step: a plain function, so that it can hold no Python reference of its own.
using Step = Next (*)(State& state, py::object value);

namespace detail {

// ---------------------------------------------------------------- helpers

// Whether a generator was made a coroutine by types.coroutine.
inline bool is_iterable_coroutine(PyObject* o) {
    if (!PyGen_CheckExact(o)) return false;
    PyObject* code = PyObject_GetAttrString(o, "gi_code");
    if (!code) {
        PyErr_Clear();
        return false;
    }
    const bool flagged = PyCode_Check(code) && (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE);
    Py_DECREF(code);
    return flagged;
}

// The iterator that an `await o` expression drives, with the interpreter's
// own errors; a new reference, or nullptr with an exception set.
inline PyObject* awaitable_iter(PyObject* o) {
    if (PyCoro_CheckExact(o) || is_iterable_coroutine(o)) {
        Py_INCREF(o);
        return o;
    }
    PyTypeObject* type = Py_TYPE(o);
    unaryfunc getter = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
        return nullptr;
    }
    PyObject* it = getter(o);
    if (!it) return nullptr;
    if (PyCoro_CheckExact(it) || is_iterable_coroutine(it)) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

// The value of a pending StopIteration, which is cleared (a new reference);
// nullptr when the pending exception is another one, which stays set.
inline PyObject* take_stop_value() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* result = nullptr;
    if (value && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(PyExc_StopIteration))) {
        result = reinterpret_cast<PyStopIterationObject*>(value)->value;
        Py_XINCREF(result);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    if (!result) result = Py_NewRef(Py_None);
    return result;
}

// End an iteration with `value`: a StopIteration instance carrying it, so a
// tuple survives as one value.  Steals `value`.
inline void raise_stop(PyObject* value) {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (!stop) return;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
}

// Raise the exception that throw() was given, as the interpreter does for a
// generator: throw(type[, value[, traceback]]) or throw(instance).
inline void set_thrown(PyObject* type, PyObject* value, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return;
    }
    if (PyExceptionClass_Check(type)) {
        PyErr_SetObject(type, value ? value : Py_None);
    } else if (PyExceptionInstance_Check(type)) {
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return;
    }
    if (tb) {
        PyObject *t, *v, *old_tb;
        PyErr_Fetch(&t, &v, &old_tb);
        PyErr_NormalizeException(&t, &v, &old_tb);
        Py_XDECREF(old_tb);
        Py_INCREF(tb);
        PyException_SetTraceback(v, tb);
        PyErr_Restore(t, v, tb);
    }
}

// ------------------------------------------------------------- coroutine

enum class Status { Created, Suspended, Finished };

struct CoroutineObject {
    PyObject_HEAD
    std::vector<Step>* steps;  // owned; plain functions, no Python reference
    size_t index;              // the step to run next
    PyObject* state;           // the list of slots, or nullptr once finished
    PyObject* inner;           // the iterator being awaited, or nullptr
    PyObject* name;
    PyObject* qualname;
    Status status;
    bool running;
};

// Ends the coroutine: what it held is released as soon as the work is done.
inline void finish(CoroutineObject* c) {
    c->status = Status::Finished;
    Py_CLEAR(c->inner);
    Py_CLEAR(c->state);
}

// A StopIteration that would leave the coroutine as a failure becomes
// RuntimeError("coroutine raised StopIteration"), its cause (and context)
// the StopIteration, as the interpreter does for a coroutine's body.
inline void no_stop_iteration_escapes() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject *type, *stop, *tb;
    PyErr_Fetch(&type, &stop, &tb);
    PyErr_NormalizeException(&type, &stop, &tb);
    if (tb) PyException_SetTraceback(stop, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject *rtype, *error, *rtb;
    PyErr_Fetch(&rtype, &error, &rtb);
    PyErr_NormalizeException(&rtype, &error, &rtb);
    if (stop) {
        PyException_SetCause(error, Py_NewRef(stop));  // steals; suppresses the context
        PyException_SetContext(error, stop);            // steals
    }
    PyErr_Restore(rtype, error, rtb);
}

// Runs the steps from the current one, handing `value` (stolen) to it,
// until one of them awaits something that suspends, or the coroutine ends.
inline PySendResult run_steps(CoroutineObject* c, PyObject* value, PyObject** out) {
    py::object carried = py::reinterpret_steal<py::object>(value);
    // Held here too: a step may not pull the state from under itself.
    State state = py::reinterpret_borrow<py::list>(c->state);
    for (;;) {
        const std::vector<Step>& steps = *c->steps;
        if (c->index >= steps.size()) {
            *out = carried.release().ptr();
            finish(c);
            return PYGEN_RETURN;
        }
        const size_t i = c->index;
        Next next;
        try {
            next = steps[i](state, std::move(carried));
        } catch (...) {
            py::detail::try_translate_exceptions();
            finish(c);
            return PYGEN_ERROR;
        }
        switch (next.kind) {
            case Next::Kind::Return:
                *out = next.value.release().ptr();
                finish(c);
                return PYGEN_RETURN;
            case Next::Kind::Carry:
                c->index = i + 1;
                carried = std::move(next.value);
                continue;
            case Next::Kind::Await:
            case Next::Kind::AwaitAgain: {
                c->index = next.kind == Next::Kind::Await ? i + 1 : i;
                PyObject* it = awaitable_iter(next.value.ptr());
                next.value = py::object();
                if (!it) {
                    finish(c);
                    return PYGEN_ERROR;
                }
                PyObject* r = nullptr;
                const PySendResult sent = PyIter_Send(it, Py_None, &r);
                if (sent == PYGEN_NEXT) {
                    c->inner = it;
                    *out = r;
                    return PYGEN_NEXT;
                }
                Py_DECREF(it);
                if (sent == PYGEN_ERROR) {
                    finish(c);
                    return PYGEN_ERROR;
                }
                carried = py::reinterpret_steal<py::object>(r);
                continue;
            }
        }
    }
}

inline bool enter(CoroutineObject* c) {
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    return true;
}

inline PySendResult coro_send(PyObject* self, PyObject* arg, PyObject** out) {
    auto* c = reinterpret_cast<CoroutineObject*>(self);
    *out = nullptr;
    if (!enter(c)) return PYGEN_ERROR;
    if (c->status == Status::Finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    PySendResult r;
    c->running = true;
    if (c->status == Status::Created) {
        if (arg && arg != Py_None) {
            c->running = false;
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        c->status = Status::Suspended;
        r = run_steps(c, Py_NewRef(Py_None), out);
    } else {
        PyObject* got = nullptr;
        r = PyIter_Send(c->inner, arg ? arg : Py_None, &got);
        if (r == PYGEN_NEXT) {
            *out = got;
        } else {
            Py_CLEAR(c->inner);
            if (r == PYGEN_RETURN) r = run_steps(c, got, out);
            else finish(c);
        }
    }
    c->running = false;
    if (r == PYGEN_ERROR) no_stop_iteration_escapes();
    return r;
}

// The Python-level forms: a yielded value, or nullptr with StopIteration
// (carrying the result) or the failure set.
inline PyObject* yielded_or_raise(PySendResult r, PyObject* out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) raise_stop(out);
    return nullptr;
}

inline PyObject* coro_send_method(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    const PySendResult r = coro_send(self, arg, &out);
    return yielded_or_raise(r, out);
}

inline PyObject* coro_iternext(PyObject* self) { return coro_send_method(self, Py_None); }

inline PyObject* coro_throw(PyObject* self, PyObject* args) {
    auto* c = reinterpret_cast<CoroutineObject*>(self);
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) return nullptr;
    if (!enter(c)) return nullptr;
    if (c->status == Status::Finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    if (c->status == Status::Created) {
        // Not started: the exception is raised at the start, which ends it.
        finish(c);
        set_thrown(type, value, tb);
        no_stop_iteration_escapes();
        return nullptr;
    }
    c->running = true;
    PyObject* out = nullptr;
    PySendResult r = PYGEN_ERROR;
    if (PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
        // As `yield from` does: close the inner iterator, then end here.
        PyObject* closed = PyObject_CallMethod(c->inner, "close", nullptr);
        if (closed) {
            Py_DECREF(closed);
            set_thrown(type, value, tb);
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            set_thrown(type, value, tb);
        }
        finish(c);
    } else {
        PyObject* thrower = PyObject_GetAttrString(c->inner, "throw");
        if (!thrower) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                set_thrown(type, value, tb);
            }
            finish(c);
        } else {
            PyObject* got = PyObject_Call(thrower, args, nullptr);
            Py_DECREF(thrower);
            if (got) {
                out = got;
                r = PYGEN_NEXT;
            } else {
                Py_CLEAR(c->inner);
                PyObject* stopped = take_stop_value();
                if (stopped) r = run_steps(c, stopped, &out);
                else finish(c);
            }
        }
    }
    c->running = false;
    if (r == PYGEN_ERROR) no_stop_iteration_escapes();
    return yielded_or_raise(r, out);
}

inline PyObject* coro_close(PyObject* self, PyObject*) {
    auto* c = reinterpret_cast<CoroutineObject*>(self);
    if (!enter(c)) return nullptr;
    if (c->status != Status::Suspended) {
        finish(c);
        Py_RETURN_NONE;
    }
    c->running = true;
    PyObject* closed = PyObject_CallMethod(c->inner, "close", nullptr);
    bool failed = false;
    if (closed) {
        Py_DECREF(closed);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        failed = true;
    }
    finish(c);
    c->running = false;
    if (failed) {
        no_stop_iteration_escapes();
        return nullptr;
    }
    Py_RETURN_NONE;
}

inline PyObject* coro_self(PyObject* self) { return Py_NewRef(self); }

inline PyObject* coro_get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroutineObject*>(self)->running);
}

inline PyObject* coro_get_await(PyObject* self, void*) {
    PyObject* inner = reinterpret_cast<CoroutineObject*>(self)->inner;
    return Py_NewRef(inner ? inner : Py_None);
}

inline int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* c = reinterpret_cast<CoroutineObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->state);
    Py_VISIT(c->inner);
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    return 0;
}

// Breaks a cycle: the coroutine lets go of everything and counts as over,
// so a later send finds no half-cleared state.
inline int coro_clear(PyObject* self) {
    auto* c = reinterpret_cast<CoroutineObject*>(self);
    finish(c);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    return 0;
}

inline void coro_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<CoroutineObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    coro_clear(self);
    delete c->steps;
    c->steps = nullptr;
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// The coroutine type of this extension module, made on first use; threads that
// reach it meanwhile wait without holding the GIL.
inline PyTypeObject* coroutine_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyTypeObject*> type;
    return type.call_once_and_store_result([] {
        static PyMethodDef methods[] = {
            {"send", coro_send_method, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next yielded value or raise StopIteration."},
            {"throw", coro_throw, METH_VARARGS, "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next yielded value or raise\nStopIteration."},
            {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
            {nullptr, nullptr, 0, nullptr},
        };
        static PyMemberDef members[] = {
            {"__name__", T_OBJECT, offsetof(CoroutineObject, name), READONLY, nullptr},
            {"__qualname__", T_OBJECT, offsetof(CoroutineObject, qualname), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        static PyGetSetDef getset[] = {
            {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
            {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>("A coroutine whose steps run in C++.")},
            {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
            {Py_tp_iter, reinterpret_cast<void*>(coro_self)},
            {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
            {Py_am_await, reinterpret_cast<void*>(coro_self)},
            {Py_am_send, reinterpret_cast<void*>(coro_send)},
            {Py_tp_methods, methods},
            {Py_tp_members, members},
            {Py_tp_getset, getset},
            {0, nullptr},
        };
        PyTypeObject* t = new_type("tidewell.coroutine", sizeof(CoroutineObject), slots);
        py::module_::import("collections.abc").attr("Coroutine").attr("register")(py::handle(reinterpret_cast<PyObject*>(t)));
        return t;
    }).get_stored();
}

// ------------------------------------------------- coroutine function mark

// Marks a function made by make_function as a coroutine function: the mark
// asyncio.iscoroutinefunction looks for (and inspect's, where the
// interpreter has one), on the function and so on its bound methods.
inline py::object mark_coroutine_function(py::object f) {
    f.attr("_is_coroutine") = py::module_::import("asyncio.coroutines").attr("_is_coroutine");
    py::module_ inspect = py::module_::import("inspect");
    if (py::hasattr(inspect, "_is_coroutine_mark")) f.attr("_is_coroutine_marker") = inspect.attr("_is_coroutine_mark");
    return f;
}

}  // namespace detail

// A new coroutine running `steps` over the state made of `slots`;
// `qualname` names it in reprs ("Class.method").
inline py::object coroutine(const std::string& qualname, std::vector<py::object> slots, std::vector<Step> steps) {
    State state(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) state[i] = slots[i] ? std::move(slots[i]) : py::none();
    const size_t dot = qualname.rfind('.');
    py::str name(dot == std::string::npos ? qualname : qualname.substr(dot + 1));
    py::str full(qualname);
    auto owned_steps = std::make_unique<std::vector<Step>>(std::move(steps));
    auto* c = PyObject_GC_New(detail::CoroutineObject, detail::coroutine_type());
    if (!c) throw py::error_already_set();
    c->steps = owned_steps.release();
    c->index = 0;
    c->state = state.release().ptr();
    c->inner = nullptr;
    c->name = name.release().ptr();
    c->qualname = full.release().ptr();
    c->status = detail::Status::Created;
    c->running = false;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(c));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
}

// Whether `await v` would accept v (a coroutine, a types.coroutine
// generator, or an object with __await__).
inline bool is_awaitable(py::handle v) {
    PyObject* o = v.ptr();
    if (PyCoro_CheckExact(o) || detail::is_iterable_coroutine(o)) return true;
    return Py_TYPE(o)->tp_as_async && Py_TYPE(o)->tp_as_async->am_await;
}

// A module-level coroutine function: m.<name>(...) checks its arguments
// through `params` and returns the coroutine that `impl` builds.
inline py::object async_def(py::module_& m, const char* name, const char* doc, std::vector<Param> params, Impl impl,
                            bool extra_kwargs = false) {
    return detail::mark_coroutine_function(def(m, name, doc, std::move(params), std::move(impl), extra_kwargs));
}

// A coroutine method of a class; params start with "self".
inline py::object async_method(py::object cls, const char* name, const char* doc, std::vector<Param> params,
                               Impl impl, bool extra_kwargs = false) {
    return detail::mark_coroutine_function(
        method(std::move(cls), name, doc, std::move(params), std::move(impl), extra_kwargs));
}

}  // namespace tw
