// Argument binding with the interpreter's own rules and wording.
//
// Public callables take (*args, **kwargs) and bind them here against a
// parameter list: positional-or-keyword parameters, keyword-only ones,
// defaults, and optionally surplus keywords.  Errors read exactly as the
// interpreter's for a def with the same signature ("f() missing 1 required
// positional argument: 'x'", "f() got an unexpected keyword argument 'y'").
// For a method the list starts with "self", as in a def.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace tw {
namespace py = pybind11;

struct Param {
    const char* name;
    PyObject* default_value = nullptr;  // owned for the life of the process
    bool kw_only = false;
};

// A required parameter.
inline Param arg(const char* name) { return Param{name, nullptr, false}; }
// A parameter with a default.
inline Param arg(const char* name, py::object default_value) {
    return Param{name, default_value.release().ptr(), false};
}
inline Param kwonly(const char* name) { return Param{name, nullptr, true}; }
inline Param kwonly(const char* name, py::object default_value) {
    return Param{name, default_value.release().ptr(), true};
}

// The bound values, in parameter order, and the surplus keywords when the
// signature accepts them.
class Bound {
public:
    explicit Bound(size_t n) : values_(n) {}
    py::object& operator[](size_t i) { return values_[i]; }
    const py::object& operator[](size_t i) const { return values_[i]; }
    size_t size() const { return values_.size(); }
    py::dict& extra() { return extra_; }

private:
    std::vector<py::object> values_;
    py::dict extra_;
};

class Signature {
public:
    // qualname names the callable in messages: "f" or "Class.method".
    Signature(std::string qualname, std::vector<Param> params, bool extra_kwargs = false)
        : qualname_(std::move(qualname)), params_(std::move(params)), extra_kwargs_(extra_kwargs) {
        for (const Param& p : params_) {
            if (p.kw_only) continue;
            ++positional_;
            if (p.default_value) ++positional_defaults_;
        }
    }

    const std::string& qualname() const { return qualname_; }
    const std::vector<Param>& params() const { return params_; }
    bool extra_kwargs() const { return extra_kwargs_; }

    size_t index(const char* name) const {
        for (size_t i = 0; i < params_.size(); ++i)
            if (std::string_view(params_[i].name) == name) return i;
        throw std::logic_error(std::string("no parameter ") + name);
    }

    Bound bind(const py::args& args, const py::kwargs& kwargs) const {
        const size_t nargs = args.size();
        Bound out(params_.size());
        std::vector<bool> given(params_.size(), false);

        // 1. Positional values fill the positional parameters in order.
        for (size_t i = 0; i < nargs && i < positional_; ++i) {
            out[i] = py::reinterpret_borrow<py::object>(args[i]);
            given[i] = true;
        }
        // 2. Keywords, in the order they were given.
        for (auto item : kwargs) {
            std::string key = py::str(item.first);
            size_t found = params_.size();
            for (size_t i = 0; i < params_.size(); ++i)
                if (key == params_[i].name) { found = i; break; }
            if (found == params_.size()) {
                if (extra_kwargs_) {
                    out.extra()[item.first] = item.second;
                    continue;
                }
                fail("%s() got an unexpected keyword argument '%s'", key);
            }
            if (given[found]) fail("%s() got multiple values for argument '%s'", key);
            out[found] = py::reinterpret_borrow<py::object>(item.second);
            given[found] = true;
        }
        // 3. Too many positional values.
        if (nargs > positional_) too_many_positional(nargs, given);
        // 4. Defaults, then the missing ones, positional first.
        std::vector<std::string> missing_positional, missing_kwonly;
        for (size_t i = 0; i < params_.size(); ++i) {
            if (given[i]) continue;
            if (params_[i].default_value) {
                out[i] = py::reinterpret_borrow<py::object>(params_[i].default_value);
            } else {
                (params_[i].kw_only ? missing_kwonly : missing_positional).push_back(params_[i].name);
            }
        }
        if (!missing_positional.empty()) missing("positional", missing_positional);
        if (!missing_kwonly.empty()) missing("keyword-only", missing_kwonly);
        return out;
    }

private:
    [[noreturn]] void fail(const char* format, const std::string& name) const {
        PyErr_Format(PyExc_TypeError, format, qualname_.c_str(), name.c_str());
        throw py::error_already_set();
    }

    [[noreturn]] void too_many_positional(size_t given_count, const std::vector<bool>& given) const {
        size_t kwonly_given = 0;
        for (size_t i = 0; i < params_.size(); ++i)
            if (params_[i].kw_only && given[i]) ++kwonly_given;
        std::string sig;
        bool plural;
        if (positional_defaults_) {
            sig = "from " + std::to_string(positional_ - positional_defaults_) + " to " + std::to_string(positional_);
            plural = true;
        } else {
            sig = std::to_string(positional_);
            plural = positional_ != 1;
        }
        std::string kwonly_sig;
        if (kwonly_given) {
            kwonly_sig = std::string(" positional argument") + (given_count != 1 ? "s" : "") + " (and " +
                         std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") +
                         ")";
        }
        std::string msg = qualname_ + "() takes " + sig + " positional argument" + (plural ? "s" : "") + " but " +
                          std::to_string(given_count) + kwonly_sig + " " +
                          (given_count == 1 && !kwonly_given ? "was" : "were") + " given";
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        throw py::error_already_set();
    }

    [[noreturn]] void missing(const char* kind, const std::vector<std::string>& names) const {
        std::string list;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i > 0) {
                if (names.size() == 2) list += " and ";
                else if (i + 1 == names.size()) list += ", and ";
                else list += ", ";
            }
            list += "'" + names[i] + "'";
        }
        std::string msg = qualname_ + "() missing " + std::to_string(names.size()) + " required " + kind +
                          " argument" + (names.size() != 1 ? "s" : "") + ": " + list;
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        throw py::error_already_set();
    }

    std::string qualname_;
    std::vector<Param> params_;
    bool extra_kwargs_;
    size_t positional_ = 0;
    size_t positional_defaults_ = 0;
};

}  // namespace tw
