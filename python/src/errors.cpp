// vilnor.Error and its subclasses, one for each error class of the engine.
#include "binding.h"

namespace vpy {

// Carries the engine's first report on this thread from onEngineError to raiseReport, which turns
// it into a Python exception. An errorClass of 0 means no report is pending. Being thread_local, a
// report made on one thread is never raised on another.
thread_local EngineReport lastReport;

// These are null until initErrors has run. Each then keeps its own reference to its type, separate
// from the module's, so deleting the module attribute does not invalidate the pointer.
PyObject* ErrorType;
PyObject* NotOpenErrorType;
PyObject* OpenErrorType;
PyObject* StorageErrorType;
PyObject* ArgumentErrorType;
PyObject* FullErrorType;

void onEngineError(int errorClass, const char* message) {
    // The first report of a call is its cause; later ones follow from it.
    if (lastReport.errorClass == 0) {
        lastReport.errorClass = errorClass;
        // Only the pointer is stored, so the text must stay valid until raiseReport has built the
        // exception from it.
        lastReport.message = message;
    }
}

PyObject* errorType(int errorClass) {
    switch (errorClass) {
        case vilnor_error_not_opened:
            return NotOpenErrorType;
        case vilnor_error_open:
            return OpenErrorType;
        case vilnor_error_io:
            return StorageErrorType;
        case vilnor_error_argument:
            return ArgumentErrorType;
        case vilnor_error_space:
            return FullErrorType;
        // A class without a subclass falls back to the base type. Its number is then lost to
        // Python: class 9 would raise vilnor.Error, whose error_class is 0.
        default:
            return ErrorType;
    }
}

// The null result lets a function that returns an object raise and return in one statement.
PyObject* raiseError(int errorClass, const char* message) {
    PyErr_SetString(errorType(errorClass), message);
    return nullptr;
}

// True means a Python exception is now set and the caller must return failure; false means nothing
// was pending and no exception was set here.
bool raiseReport() {
    if (lastReport.errorClass == 0) return false;
    // The copy keeps the class and message usable after clearReport.
    EngineReport report = lastReport;
    clearReport();
    raiseError(report.errorClass, report.message ? report.message : "Unknown error");
    return true;
}

namespace {

struct ErrorKind {
    // Points at the global to fill, so the table can be constant although the types are only
    // created in initErrors.
    PyObject** type;
    const char* name;
    const char* attribute;
    int errorClass;
    const char* doc;
};

// Keep in step with the switch in errorType: a type listed only here would be created and
// exported, but errorType would never choose it.
const ErrorKind errorKinds[] = {
    {&NotOpenErrorType, "vilnor.NotOpenError", "NotOpenError", vilnor_error_not_opened,
     "The database is not open: it was closed, or the object or index belongs\n"
     "to a closed database, or it belongs to the process that forked this one."},
    {&OpenErrorType, "vilnor.OpenError", "OpenError", vilnor_error_open,
     "The database cannot be opened or created (a missing directory, a file\n"
     "another process has open and did not close within the timeout, a\n"
     "damaged header, a bad segment configuration); e.detail tells why."},
    {&StorageErrorType, "vilnor.StorageError", "StorageError", vilnor_error_io,
     "A read, write or flush of the database file failed, or damage was found\n"
     "in it. The transaction stays open; roll it back."},
    {&ArgumentErrorType, "vilnor.ArgumentError", "ArgumentError", vilnor_error_argument,
     "A bad argument: an oid that names no object, a key the index cannot take\n"
     "(a string over 2040 bytes, NaN), a deleted object or dropped index. Also\n"
     "a ValueError."},
    {&FullErrorType, "vilnor.FullError", "FullError", vilnor_error_space,
     "The database cannot grow any further (it holds at most 4 GiB)."},
};

}  // namespace

// Returns 0, or -1 with a Python exception set. The base must come first, since each subclass
// names ErrorType in its bases.
int initErrors(PyObject* module) {
    Ref dict(PyDict_New());
    if (!dict) return -1;
    Ref zero(PyLong_FromLong(0));
    // Class attributes serve as defaults: subclasses override error_class below and inherit detail
    // as None.
    if (!zero || PyDict_SetItemString(dict.get(), "error_class", zero.get()) < 0) return -1;
    if (PyDict_SetItemString(dict.get(), "detail", Py_None) < 0) return -1;
    ErrorType = PyErr_NewExceptionWithDoc("vilnor.Error",
                                          "Base of the errors the engine reports. str(e) is the engine's message;\n"
                                          "e.error_class is the engine's error class (1 not open, 2 cannot open, 3\n"
                                          "I/O or damage, 4 bad argument, 5 full). e.detail is the reason the\n"
                                          "engine keeps for a file that could not be opened (\"PATH: no such\n"
                                          "folder\"), also at the end of str(e); None for other errors.",
                                          nullptr, dict.get());
    if (!ErrorType || PyModule_AddObjectRef(module, "Error", ErrorType) < 0) return -1;
    for (const ErrorKind& kind : errorKinds) {
        Ref attrs(PyDict_New());
        Ref number(PyLong_FromLong(kind.errorClass));
        if (!attrs || !number || PyDict_SetItemString(attrs.get(), "error_class", number.get()) < 0) return -1;
        // The second base lets a plain "except ValueError" catch ArgumentError too.
        Ref bases(kind.errorClass == vilnor_error_argument ? PyTuple_Pack(2, ErrorType, PyExc_ValueError)
                                                           : PyTuple_Pack(1, ErrorType));
        if (!bases) return -1;
        *kind.type = PyErr_NewExceptionWithDoc(kind.name, kind.doc, bases.get(), attrs.get());
        if (!*kind.type || PyModule_AddObjectRef(module, kind.attribute, *kind.type) < 0) return -1;
    }
    return 0;
}

}  // namespace vpy
