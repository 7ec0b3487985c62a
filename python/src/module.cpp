// The extension module vilnor._vilnor; the package vilnor re-exports it.
#include "binding.h"

namespace vpy {
namespace {

// Defines the extension module, whose one function of its own is open(), carried out by
// openDatabase. PyInit__vilnor creates the module, sets its version and then lets initErrors,
// initDatabase, initObject and initIndex add their parts in that order.
PyMethodDef moduleMethods[] = {
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(openDatabase)), METH_VARARGS | METH_KEYWORDS,
     "open(path, pool_size=0, *, strings=\"auto\", readonly=False, timeout=0.0, shared=False)\n"
     "--\n\n"
     "Opens the database at path, creating it when the file does not exist,\n"
     "and returns a Database. A path beginning with '@' names a segment\n"
     "configuration file. pool_size is the page cache in bytes (0: 8 MiB).\n"
     "strings says how stored strings come back: \"auto\" gives str for valid\n"
     "UTF-8 and bytes otherwise, \"bytes\" always bytes, \"str\" always str (bytes\n"
     "that are not UTF-8 as lone surrogates, which are stored back as the same\n"
     "bytes).\n\n"
     "readonly=True opens an existing database for reading: any number of\n"
     "processes may do so at once while none has it open for writing, and\n"
     "every change is refused with ArgumentError. A writer holds the database\n"
     "alone. timeout is how many seconds an open waits for the processes\n"
     "that hold the lock to close it (0: fails at once).\n\n"
     "shared=True lets readers of other processes read beside a writer: a\n"
     "writer opened so admits them, a reader (readonly=True, shared=True)\n"
     "reads the last commit beside such a writer and never waits for it;\n"
     "Database.refresh() moves it to the latest commit.\n\n"
     "Raises OpenError when the database cannot be opened; its detail (also\n"
     "at the end of the message) says why: \"PATH: no such folder\", \"PATH:\n"
     "locked by another process\", \"PATH: timed out waiting for the lock held\n"
     "by another process\" and so on."},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 says that the module keeps its state in C++ globals, such as IndexType and
// ObjectType, so it doesn't support being set up separately for several interpreters.
PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT,
    "vilnor._vilnor",
    "The compiled part of the vilnor package; use the package vilnor.",
    -1,
    moduleMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vpy

// Python finds this function by its name, which must stay PyInit_ followed by the last part of the
// module name, _vilnor.
PyMODINIT_FUNC PyInit__vilnor() {
    using namespace vpy;
    PyObject* module = PyModule_Create(&moduleDef);
    if (!module) return nullptr;
    // The package's version is the header's it was built with, as its metadata's is.
    if (PyModule_AddStringConstant(module, "__version__", VILNOR_VERSION) < 0 || initErrors(module) < 0 ||
        initDatabase(module) < 0 || initObject(module) < 0 || initIndex(module) < 0) {
        // The chain of conditions stops at the first step that fails, with its exception set.
        // Releasing the module and returning null makes the import raise that exception.
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
