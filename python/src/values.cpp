// Values between Python and the engine's record calls. Nested values are
// walked with an explicit stack, never by recursion, so any depth that fits
// in memory can be stored and loaded; the stack lives on the C stack up to
// a depth of 8, so ordinary values cost no allocation for it.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "binding.h"

namespace vpy {

namespace {

// A stack of plain records, inline up to N entries.
template <class T, size_t N>
class Stack {
    // Entries are moved with memcpy and freed without running destructors, so T must be plain
    // data. References held in frames are therefore raw pointers that the stack's owner has to
    // release.
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Stack() = default;
    ~Stack() {
        if (data_ != inline_) std::free(data_);
    }
    // data_ may point at this object's own inline_, so a copied stack would use the storage of
    // another object.
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // Returns false, with the stack unchanged, when memory runs out. v must not be an entry of
    // this stack: grow can free the block it lives in before it is copied.
    bool push(const T& v) {
        if (size_ == capacity_ && !grow()) return false;
        data_[size_++] = v;
        return true;
    }
    // The reference holds only until the next push, which may move the entries. Neither back nor
    // pop checks for an empty stack.
    T& back() { return data_[size_ - 1]; }
    T pop() { return data_[--size_]; }
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }

private:
    // Doubles the room, so with N = 8 the sizes go 8, 16, 32. The old block is freed only after
    // the copy, so a failed malloc loses nothing.
    bool grow() {
        size_t capacity = capacity_ * 2;
        T* fresh = static_cast<T*>(std::malloc(capacity * sizeof(T)));
        if (!fresh) return false;
        std::memcpy(static_cast<void*>(fresh), data_, size_ * sizeof(T));
        // The first growth leaves inline_, which is part of the object and must not be freed.
        if (data_ != inline_) std::free(data_);
        data_ = fresh;
        capacity_ = capacity;
        return true;
    }
    T inline_[N];
    T* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = N;
};

// The UTF-8 bytes of a str; lone surrogates (as "str" mode makes of bytes
// that are not UTF-8) go back to the bytes they came from.
const char* textBytes(PyObject* s, Py_ssize_t& n, Ref& owner) {
    // On success the bytes are cached inside the str itself: they live as long as s, and owner
    // stays empty.
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p) return p;
    // Only an encoding failure gets the second try; another error, such as lack of memory, stays
    // set for the caller.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
    PyErr_Clear();
    // Here the bytes belong to a new bytes object, so the caller must keep owner alive while it
    // uses the pointer. U+DCFF, for example, becomes the byte 0xFF again. A surrogate outside
    // U+DC80 to U+DCFF, such as U+D800, still fails.
    owner = Ref(PyUnicode_AsEncodedString(s, "utf-8", "surrogateescape"));
    if (!owner) return nullptr;
    n = PyBytes_GET_SIZE(owner.get());
    return PyBytes_AS_STRING(owner.get());
}

}  // namespace

// Returns a pointer that is valid while both name and owner live, or null with an exception set.
const char* nameBytes(PyObject* name, const char* what, Ref& owner) {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what, Py_TYPE(name)->tp_name);
        return nullptr;
    }
    Py_ssize_t n;
    const char* p = textBytes(name, n, owner);
    // The result is passed on without a length, so a NUL inside would cut the name short: "a\0b"
    // has n = 3 but strlen gives 1. A null p skips this test and is returned with the exception
    // textBytes set.
    if (p && std::strlen(p) != size_t(n)) {
        PyErr_Format(PyExc_ValueError, "%s must not contain a NUL character", what);
        return nullptr;
    }
    return p;
}

namespace {

// Lengths and counts reach the engine as int, so this has to pass before the casts to int. Sets
// the exception itself when it returns false.
bool fitsLength(Py_ssize_t n) {
    if (n <= INT_MAX) return true;
    PyErr_SetString(PyExc_OverflowError, "a string, list or dict of more than 2**31 - 1 bytes or items");
    return false;
}

// ---- storing -----------------------------------------------------------------------

enum class StoreKind : uint8_t { sequence, dict, pairs };

// One open container on the path from the field's value down to the element being stored. Being
// plain data, it gives up its references only through Storer::release.
struct StoreFrame {
    PyObject* container;  // owned
    PyObject* pending;    // owned: a map value to store after its key
    Py_ssize_t pos;       // next element, or the PyDict_Next position
    Py_ssize_t n;         // the count the header promised
    Py_ssize_t done;      // entries taken from a dict
    StoreKind kind;
    bool guarded;  // entered in the cycle guard
};

// Containers deeper than this are checked against the path above them: a
// value that contains itself repeats along its path, so it is found within
// one more round of the cycle.
constexpr size_t guardDepth = 64;

// Writes a value depth first as a flat sequence: a container's header with its count, then its
// elements, with each map key directly before its value. {"a": [1, 2]} goes out as map header 1,
// "a", array header 2, 1, 2. Elements must match the promised count exactly, which is why sizes
// are checked again during the walk.
class Storer {
public:
    Storer(DatabaseObject* db, vilnor_store_t store) : db_(db), store_(store) {}
    ~Storer() {
        while (!frames_.empty()) release(frames_.pop());
    }

    // Stores one field with its whole value.
    int field(const char* name, PyObject* value) {
        // Kept for the first put, which belongs to the field itself; what follows are unnamed
        // elements.
        name_ = name;
        if (emit(value) < 0) return -1;
        while (!frames_.empty()) {
            StoreFrame& f = frames_.back();
            PyObject* next = nullptr;  // owned
            // The key, with whatever was nested in it, is finished once this frame is on top
            // again, so its value comes next. The reference moves from the frame to next.
            if (f.pending) {
                next = f.pending;
                f.pending = nullptr;
            } else if (f.kind == StoreKind::sequence) {
                PyObject* c = f.container;
                Py_ssize_t size = PyList_Check(c) ? PyList_GET_SIZE(c) : PyTuple_GET_SIZE(c);
                // The header with f.n is already written, and storing an element can run Python
                // code, such as an overridden items(), that changes this list. Checking on each
                // round also keeps the index below within bounds.
                if (size != f.n) return changed("a list changed size while it was stored");
                if (f.pos == f.n) {
                    release(frames_.pop());
                    continue;
                }
                // Takes a reference of its own, since the list could drop the element while it is
                // being stored.
                next = Py_NewRef(PyList_Check(c) ? PyList_GET_ITEM(c, f.pos) : PyTuple_GET_ITEM(c, f.pos));
                f.pos++;
            } else if (f.kind == StoreKind::dict) {
                PyObject *k, *v;
                if (!PyDict_Next(f.container, &f.pos, &k, &v)) {
                    // Both tests are needed: the walk must have given as many entries as promised,
                    // and the dict must still have that size.
                    if (f.done != f.n || PyDict_GET_SIZE(f.container) != f.n)
                        return changed("a dict changed size while it was stored");
                    release(frames_.pop());
                    continue;
                }
                // Stops before an entry beyond the promised count is written.
                if (++f.done > f.n) return changed("a dict changed size while it was stored");
                // PyDict_Next lends its references, so both are taken before emit can run code
                // that changes the dict.
                f.pending = Py_NewRef(v);
                next = Py_NewRef(k);
            } else {
                // This list was built by emit for this walk alone, so unlike a caller's list its
                // size is not compared again.
                if (f.pos == f.n) {
                    release(frames_.pop());
                    continue;
                }
                PyObject* pair = PyList_GET_ITEM(f.container, f.pos);
                f.pos++;
                // A subclass of OrderedDict can override items(), so the shape of each entry is
                // checked before it is taken apart.
                if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
                    PyErr_SetString(PyExc_TypeError, "a mapping's items() must give (key, value) pairs");
                    return -1;
                }
                f.pending = Py_NewRef(PyTuple_GET_ITEM(pair, 1));
                next = Py_NewRef(PyTuple_GET_ITEM(pair, 0));
            }
            // f may move when emit pushes a frame: it is not used below.
            int result = emit(next);
            // If emit opened a container, its frame holds a reference of its own, so this one can
            // go.
            Py_DECREF(next);
            if (result < 0) return -1;
        }
        return 0;
    }

private:
    // The first value after field() is stored under the name, and clearing name_ turns the
    // following ones into elements.
    void put(const vbind_value& v) {
        if (name_) {
            vbind_store_field(store_, name_, &v);
            name_ = nullptr;
        } else {
            vbind_store_element(store_, &v);
        }
    }

    int changed(const char* message) {
        PyErr_SetString(PyExc_RuntimeError, message);
        return -1;
    }

    // The address leaves path_ before the reference is dropped; otherwise a new object at the same
    // address could be mistaken for one still on the path.
    void release(const StoreFrame& f) {
        if (f.guarded) path_.remove(reinterpret_cast<uintptr_t>(f.container));
        Py_DECREF(f.container);
        Py_XDECREF(f.pending);
    }

    // Pushes a frame for a container whose header is already written; emit calls it only with n
    // above 0. The frame takes its own reference to the container.
    int open(PyObject* container, StoreKind kind, Py_ssize_t n) {
        bool guarded = false;
        // For a list a = [a], the first 64 frames go in unchecked, the 65th enters a in path_, and
        // the next attempt finds it there and fails. As release removes the entry again, a
        // container that merely occurs twice side by side is accepted.
        if (frames_.size() >= guardDepth) {
            auto key = reinterpret_cast<uintptr_t>(container);
            if (path_.get(key)) {
                PyErr_SetString(PyExc_ValueError, "a value that contains itself cannot be stored");
                return -1;
            }
            if (!path_.put(key, container)) {
                PyErr_NoMemory();
                return -1;
            }
            guarded = true;
        }
        // A frame that was not pushed is out of the destructor's reach, so the guard entry and the
        // new reference are undone here.
        if (!frames_.push({Py_NewRef(container), nullptr, 0, n, 0, kind, guarded})) {
            if (guarded) path_.remove(reinterpret_cast<uintptr_t>(container));
            Py_DECREF(container);
            PyErr_NoMemory();
            return -1;
        }
        return 0;
    }

    // Stores a scalar, or the header of a list or dict and opens it.
    int emit(PyObject* v) {
        // None has no type of its own in the record: it is stored as a reference to oid 0.
        if (v == Py_None) {
            put(vbind_ref(0));
            return 0;
        }
        // Must come before the int test: bool is a subclass of int in Python, so True would
        // otherwise be stored as the integer 1.
        if (PyBool_Check(v)) {
            put(vbind_bool(v == Py_True ? 1 : 0));
            return 0;
        }
        if (PyLong_Check(v)) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            // Out of range, the call returns -1 and sets overflow without raising, so the
            // exception is raised here.
            if (overflow) {
                PyErr_SetString(PyExc_OverflowError, "an int of more than 64 bits cannot be stored");
                return -1;
            }
            // -1 is also a valid value; only a pending exception makes it an error.
            if (x == -1 && PyErr_Occurred()) return -1;
            put(vbind_integer(x));
            return 0;
        }
        if (PyFloat_Check(v)) {
            put(vbind_real(PyFloat_AS_DOUBLE(v)));
            return 0;
        }
        if (PyUnicode_Check(v)) {
            Py_ssize_t n;
            Ref owner;
            const char* p = textBytes(v, n, owner);
            // A null p already has its exception, and fitsLength sets its own. owner lives to the
            // end of this block, so the bytes outlast the put.
            if (!p || !fitsLength(n)) return -1;
            put(vbind_string(p, int(n)));
            return 0;
        }
        // Stored as the same type as str; the record does not keep the difference, and
        // storedString chooses the Python type on loading.
        if (PyBytes_Check(v)) {
            if (!fitsLength(PyBytes_GET_SIZE(v))) return -1;
            put(vbind_string(PyBytes_AS_STRING(v), int(PyBytes_GET_SIZE(v))));
            return 0;
        }
        // Lists and tuples share one stored type, so a tuple comes back as a list unless it is, or
        // is part of, a map key.
        if (PyList_Check(v) || PyTuple_Check(v)) {
            Py_ssize_t n = PyList_Check(v) ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
            if (!fitsLength(n)) return -1;
            put(vbind_container(vilnor_array_type, int(n)));
            // An empty container is complete with its header and needs no frame.
            return n > 0 ? open(v, StoreKind::sequence, n) : 0;
        }
        if (PyDict_Check(v)) {
            // An OrderedDict's order is its own, not that of the dict below it.
            if (PyODict_Check(v)) {
                Ref items(PyObject_CallMethod(v, "items", nullptr));
                // The list is a snapshot, so changes to the OrderedDict from here on do not affect
                // the promised count. The frame opened below keeps it alive after this Ref is
                // gone.
                Ref pairs(items ? PySequence_List(items.get()) : nullptr);
                if (!pairs) return -1;
                Py_ssize_t n = PyList_GET_SIZE(pairs.get());
                if (!fitsLength(n)) return -1;
                put(vbind_container(vilnor_map_type, int(n)));
                return n > 0 ? open(pairs.get(), StoreKind::pairs, n) : 0;
            }
            Py_ssize_t n = PyDict_GET_SIZE(v);
            if (!fitsLength(n)) return -1;
            put(vbind_container(vilnor_map_type, int(n)));
            return n > 0 ? open(v, StoreKind::dict, n) : 0;
        }
        vilnor_oid_t oid;
        switch (referenceOid(db_, v, oid)) {
            case RefCheck::ok:
                // An Object a collection may have freed since it was last
                // seen: a reference to it would dangle.
                if (isObject(v) && checkCollected(reinterpret_cast<ObjectObject*>(v), db_->st->handle) < 0) {
                    // The error from the check is replaced by one that speaks of the reference
                    // being stored.
                    PyErr_Clear();
                    raiseError(vilnor_error_argument, "A reference must name an object that exists");
                    return -1;
                }
                put(vbind_ref(oid));
                return 0;
            case RefCheck::error:
                return -1;
            case RefCheck::notReference:
                break;
        }
        if (PyByteArray_Check(v) || PyMemoryView_Check(v)) {
            Py_buffer view;
            // PyBUF_SIMPLE asks for one contiguous block, so a memoryview with gaps fails here
            // with Python's own exception.
            if (PyObject_GetBuffer(v, &view, PyBUF_SIMPLE) < 0) return -1;
            // The result is remembered rather than returned at once, because the buffer must be
            // released on both paths, and only after put has read it.
            bool fits = fitsLength(view.len);
            if (fits) put(vbind_string(view.buf, int(view.len)));
            PyBuffer_Release(&view);
            return fits ? 0 : -1;
        }
        PyErr_Format(PyExc_TypeError,
                     "cannot store a value of type %.100s (None, bool, int, float, str, bytes, list, tuple, dict, "
                     "Object and Index can be stored)",
                     Py_TYPE(v)->tp_name);
        return -1;
    }

    DatabaseObject* db_;
    vilnor_store_t store_;
    // Set only between field() and the first put.
    const char* name_ = nullptr;
    Stack<StoreFrame, 8> frames_;
    // Containers opened at guardDepth or deeper that are still on the path, keyed by address. The
    // value is just a nonnull mark.
    OidMap path_;
};

// ---- loading -------------------------------------------------------------------------

enum class LoadKind : uint8_t { list, dict, keyList, keyMap };

// One container being filled. remaining has 64 bits because a map of n entries brings 2 * n
// values, which can exceed 32 bits.
struct LoadFrame {
    PyObject* container;   // owned; a list of pairs for a map that is a key
    PyObject* pendingKey;  // owned: a map key waiting for its value
    uint64_t remaining;    // values still to come (2 per map entry)
    Py_ssize_t filled;     // items placed in a presized list
    Py_ssize_t presized;
    LoadKind kind;
};

// A key nested deeper than this could not be hashed by Python without
// running out of C stack.
constexpr size_t maxKeyDepth = 10000;
// Counts from a damaged record must not make huge lists up front.
constexpr uint32_t maxPresize = 1u << 16;

// Rebuilds a value from the flat, depth-first sequence that Storer writes: make creates scalars
// and opens containers, deliver puts finished values into the container on top, and close ends a
// full one. What lies inside a map key must be hashable, so lists there become tuples and maps
// become tuples of pairs: a key {1: 2} loads as ((1, 2),).
class Loader {
public:
    Loader(DatabaseObject* db, vilnor_load_t load) : db_(db), load_(load) {}
    // Reads the elements from the values of a one-call load instead, from
    // entry at on; at moves past them.
    Loader(DatabaseObject* db, const vilnor_values_t& loaded, int& at)
        : db_(db), load_(nullptr), loaded_(&loaded), at_(&at) {}
    ~Loader() {
        // Frames are left over when loading stopped on an error. A presized list may still have
        // null slots then, which Python's list deallocation accepts.
        while (!frames_.empty()) {
            LoadFrame f = frames_.pop();
            Py_DECREF(f.container);
            Py_XDECREF(f.pendingKey);
        }
    }

    // The value just read (type, pointer, length), with its elements. New
    // reference, or null with an exception set.
    PyObject* value(int type, const void* p, int length) {
        bool opened = false;
        PyObject* v = make(type, p, length, false, opened);
        // A scalar, an empty container or a failure is complete at once; only an opened container
        // needs the loop.
        if (!opened) return v;
        while (true) {
            LoadFrame& f = frames_.back();
            // A finished container becomes a child of the one below it. That one may be complete
            // now too, so the loop starts over instead of reading on.
            if (f.remaining == 0) {
                PyObject* done = close();
                if (!done) return nullptr;
                if (frames_.empty()) return done;
                if (deliver(done) < 0) return nullptr;
                continue;
            }
            // A nested container counts as one value of its parent, however many elements it has
            // itself.
            f.remaining--;
            bool asKey = (f.kind == LoadKind::dict || f.kind == LoadKind::keyMap) && !f.pendingKey;
            // A key must be hashable through and through, so keyList and keyMap pass frozen on to
            // whatever they contain. The values of an ordinary dict stay mutable: in {(1, 2): [3]}
            // only the key is frozen.
            bool frozen = asKey || f.kind == LoadKind::keyList || f.kind == LoadKind::keyMap;
            int t, n;
            const void* q;
            // The record ended, or the next field began, before the promised count was reached.
            if (!nextElement(t, q, n)) return raiseError(vilnor_error_io, "Object record is damaged");
            // make may push a frame and so move the stack; f must not be used after this line.
            PyObject* child = make(t, q, n, frozen, opened);
            if (opened) continue;
            if (!child || deliver(child) < 0) return nullptr;
        }
    }

private:
    // The next element of the value being read: false when the record has
    // no more.
    bool nextElement(int& type, const void*& p, int& length) {
        if (loaded_) {
            // A named entry starts the next field, so it is left unread and at_ stays on it for
            // loadFields.
            if (*at_ >= loaded_->count || loaded_->values[*at_].name != nullptr) return false;
            const vilnor_value_t& e = loaded_->values[(*at_)++];
            type = e.type;
            p = e.value;
            length = e.length;
            return true;
        }
        if (!vilnor_next_element(load_)) return false;
        void* q;
        vilnor_get_value(load_, &type, &q, &length);
        p = q;
        return true;
    }

    // A scalar as a new reference, or a container: an empty one as a new
    // reference, else opened on the stack (opened = true, result null).
    PyObject* make(int type, const void* p, int length, bool frozen, bool& opened) {
        opened = false;
        switch (type) {
            case vilnor_object_type:
            case vilnor_bool_type:
            case vilnor_int_type:
            case vilnor_long_type:
            case vilnor_real_type:
                return keyValue(db_, type, p, length);  // scalars read as keys are
            case vilnor_string_type:
                return storedString(db_, static_cast<const char*>(p), Py_ssize_t(uint32_t(length)));
            case vilnor_array_type:
            case vilnor_map_type:
                break;
            default:
                return raiseError(vilnor_error_io, "Object record is damaged");
        }
        uint32_t n = uint32_t(length);
        bool isMap = type == vilnor_map_type;
        // Needs no frame, as there are no elements to wait for. Inside a key, an empty list and an
        // empty map both become ().
        if (n == 0) return frozen ? PyTuple_New(0) : isMap ? PyDict_New() : PyList_New(0);
        // Counts the frozen containers now open, not those seen so far: close takes each off
        // again.
        if (frozen && ++keyDepth_ > maxKeyDepth) {
            PyErr_SetString(PyExc_ValueError, "a map key nested too deeply for Python to hash it");
            return nullptr;
        }
        // A map delivers key and value separately, hence two per entry; widening n first keeps the
        // product from wrapping at 32 bits.
        LoadFrame f{nullptr, nullptr, isMap ? 2 * uint64_t(n) : n, 0, 0, LoadKind::list};
        if (frozen) {
            f.kind = isMap ? LoadKind::keyMap : LoadKind::keyList;
            // The number of elements is not reserved here: the list grows by appending and close
            // makes the tuple.
            f.container = PyList_New(0);
        } else if (isMap) {
            f.kind = LoadKind::dict;
            f.container = PyDict_New();
        } else {
            // Up to 65536 items the list starts with n null slots that deliver fills in order.
            // With n = 70000 it starts empty and grows by appending, so memory follows the
            // elements actually read.
            f.presized = n <= maxPresize ? Py_ssize_t(n) : 0;
            f.container = PyList_New(f.presized);
        }
        if (!f.container) return nullptr;
        if (!frames_.push(f)) {
            Py_DECREF(f.container);
            return PyErr_NoMemory();
        }
        // Tells the caller that the null result means an open container and not an error.
        opened = true;
        return nullptr;
    }

    // Pops the finished top frame; a key's container becomes a tuple.
    PyObject* close() {
        LoadFrame f = frames_.pop();
        if (f.kind == LoadKind::keyList || f.kind == LoadKind::keyMap) {
            keyDepth_--;
            // The list is released whether or not the tuple could be made; on failure null goes up
            // with the exception set.
            PyObject* t = PyList_AsTuple(f.container);
            Py_DECREF(f.container);
            return t;
        }
        return f.container;
    }

    // Puts a finished value (a reference it takes) into the top container.
    int deliver(PyObject* child) {
        // The reference to child is used up on failure too, so callers never release it
        // themselves.
        LoadFrame& f = frames_.back();
        switch (f.kind) {
            case LoadKind::list:
                if (f.filled < f.presized) {
                    // Takes over the reference without a DECREF of the old slot, which is still
                    // null here.
                    PyList_SET_ITEM(f.container, f.filled++, child);
                    return 0;
                }
                [[fallthrough]];
            case LoadKind::keyList: {
                // Appending adds a reference of its own, so the one passed in is dropped
                // afterwards.
                int r = PyList_Append(f.container, child);
                Py_DECREF(child);
                return r;
            }
            case LoadKind::dict:
            case LoadKind::keyMap: {
                // Values of a map alternate: with no key waiting, this one is the key and stays in
                // the frame until its value arrives.
                if (!f.pendingKey) {
                    f.pendingKey = child;
                    return 0;
                }
                PyObject* key = f.pendingKey;
                // Cleared so that the next value is read as a key again, and so that the
                // destructor does not release the key a second time.
                f.pendingKey = nullptr;
                int r;
                if (f.kind == LoadKind::dict) {
                    // Keys that Python holds equal, such as 1 and 1.0, end up as one entry with
                    // the later value.
                    r = PyDict_SetItem(f.container, key, child);
                } else {
                    // A map inside a key keeps its entries as pairs in record order, so that order
                    // counts when such keys are compared.
                    PyObject* pair = PyTuple_Pack(2, key, child);
                    r = pair ? PyList_Append(f.container, pair) : -1;
                    Py_XDECREF(pair);
                }
                Py_DECREF(key);
                Py_DECREF(child);
                return r;
            }
        }
        return -1;
    }

    DatabaseObject* db_;
    vilnor_load_t load_;
    // Null when the elements come from load_ instead; nextElement chooses by this.
    const vilnor_values_t* loaded_ = nullptr;
    int* at_ = nullptr;
    Stack<LoadFrame, 8> frames_;
    size_t keyDepth_ = 0;
};

// Strict UTF-8, as Python decodes it: no overlong forms, no surrogates,
// nothing above U+10FFFF. 0 invalid, 1 ASCII, 2 other valid text.
int utf8Kind(const unsigned char* s, size_t n) {
    size_t i = 0;
    while (i + 8 <= n) {
        uint64_t w;
        // memcpy because s + i need not be aligned for a 64-bit read.
        std::memcpy(&w, s + i, 8);
        // Bytes from 0x80 up have their high bit set, so one test covers eight bytes. After the
        // first hit, the loop below goes on byte by byte from the start of this group.
        if (w & 0x8080808080808080ull) break;
        i += 8;
    }
    // Stays true for empty input, which therefore counts as ASCII.
    bool ascii = true;
    while (i < n) {
        unsigned c = s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        ascii = false;
        size_t len;
        unsigned min;
        // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and
        // bytes above 0xF4 would lead past U+10FFFF: none of them may start a character.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            min = 0x10000;
        } else {
            return 0;
        }
        // A sequence cut off by the end of the input is invalid; this also keeps the reads below
        // within n.
        if (i + len > n) return 0;
        // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4
        // bytes. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        unsigned cp = c & (0x7F >> len);
        for (size_t k = 1; k < len; k++) {
            unsigned cc = s[i + k];
            if ((cc & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // E0 80 80 decodes to 0, below the 0x800 a three-byte form must reach; ED A0 80 gives the
        // surrogate U+D800; F4 90 80 80 gives 0x110000. All three are refused.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        i += len;
    }
    return ascii ? 1 : 2;
}

}  // namespace

PyObject* storedString(DatabaseObject* db, const char* bytes, Py_ssize_t length) {
    // bytes mode returns bytes; text mode returns str, with undecodable bytes as lone surrogates
    // that textBytes turns back; automatic mode returns str for valid UTF-8 and bytes otherwise.
    // In automatic mode, bytes that happen to be valid UTF-8 therefore load as str.
    switch (db->st->strings) {
        case Strings::bytes:
            return PyBytes_FromStringAndSize(bytes, length);
        case Strings::text:
            return PyUnicode_DecodeUTF8(bytes, length, "surrogateescape");
        case Strings::automatic:
            break;
    }
    switch (utf8Kind(reinterpret_cast<const unsigned char*>(bytes), size_t(length))) {
        case 1: {
            // A maximum character of 127 gives a str with one byte per character, so the bytes can
            // be copied without decoding. This relies on utf8Kind having found nothing above 0x7F.
            PyObject* s = PyUnicode_New(length, 127);
            if (s) std::memcpy(PyUnicode_1BYTE_DATA(s), bytes, size_t(length));
            return s;
        }
        case 2:
            // Strict decoding, which suits the text because utf8Kind has applied the same rules.
            return PyUnicode_DecodeUTF8(bytes, length, nullptr);
        default:
            return PyBytes_FromStringAndSize(bytes, length);
    }
}

// Stores each item of the dict as one field. Returns 0, or -1 with an exception set and the store
// spoiled.
int storeFields(DatabaseObject* db, vilnor_store_t store, PyObject* fields) {
    Storer storer(db, store);
    Py_ssize_t n = PyDict_GET_SIZE(fields), pos = 0, done = 0;
    PyObject *k, *v;
    int result = 0;
    while (result == 0 && PyDict_Next(fields, &pos, &k, &v)) {
        // PyDict_Next only lends k and v, and storing can run Python code that removes them from
        // the dict. encoded keeps the bytes of the name alive until the field is stored.
        Ref key = Ref::borrow(k), value = Ref::borrow(v), encoded;
        const char* name = nameBytes(k, "a field name", encoded);
        if (!name) {
            result = -1;
        } else {
            result = storer.field(name, v);
            done++;
        }
    }
    // A dict changed during the walk can skip or repeat entries, so both the number stored and the
    // final size must match the size at the start.
    if (result == 0 && (done != n || PyDict_GET_SIZE(fields) != n)) {
        PyErr_SetString(PyExc_RuntimeError, "the fields changed while they were stored");
        result = -1;
    }
    // Spoiled, the handle stores nothing when it is ended, and the previous
    // record stays.
    if (result < 0) vbind_spoil_store(store);
    return result;
}

// The values form one flat array in which a named entry starts a field and its elements follow
// unnamed. For x = [1, 2] and y = 3 there are four entries: at goes from 0 to 1 for the header of
// x, to 3 past its elements, and to 4 after y.
PyObject* loadFields(DatabaseObject* db, const vilnor_values_t& loaded) {
    Ref fields(PyDict_New());
    if (!fields) return nullptr;
    for (int at = 0; at < loaded.count;) {
        const vilnor_value_t& e = loaded.values[at++];
        // Each value consumes exactly the elements it promised, so an unnamed entry here is one
        // too many.
        if (!e.name) return raiseError(vilnor_error_io, "Object record is damaged");
        Ref key(engineName(db, e.name));
        if (!key) return nullptr;
        // Takes at by reference and moves it past the elements, which leaves it on the next field.
        Loader loader(db, loaded, at);
        Ref value(loader.value(e.type, e.value, e.length));
        if (!value || PyDict_SetItem(fields.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return fields.release();
}

// Returns the same kind of dict as the overload above, but reads field by field from the handle.
PyObject* loadFields(DatabaseObject* db, vilnor_load_t load) {
    Ref fields(PyDict_New());
    bool failed = !fields;
    while (const char* name = vilnor_next_field(load)) {
        if (failed) continue;  // walk on to the end, which releases the handle
        int type, length;
        void* p;
        vilnor_get_value(load, &type, &p, &length);
        Ref key(engineName(db, name));
        // Stays empty when the name could not be made, so the one test below covers both failures.
        Ref value;
        if (key) {
            // A new Loader for each field starts with no open frames, and its destructor drops
            // what a failed value left behind.
            Loader loader(db, load);
            value = Ref(loader.value(type, p, length));
        }
        if (!value || PyDict_SetItem(fields.get(), key.get(), value.get()) < 0) failed = true;
    }
    return failed ? nullptr : fields.release();
}

// Fills out.value with the key in the index's type. For strings it points into memory that
// out.owner keeps alive, so out must live as long as the value is used. Returns -1 with an
// exception set on failure.
int convertKey(DatabaseObject* db, int keyType, PyObject* key, Key& out) {
    auto wrongType = [&](const char* expected) {
        PyErr_Format(PyExc_TypeError, "this index takes %s keys, not %.100s", expected, Py_TYPE(key)->tp_name);
        return -1;
    };
    switch (keyType) {
        case vilnor_object_type: {
            vilnor_oid_t oid;
            RefCheck check = referenceOid(db, key, oid);
            if (check == RefCheck::error) return -1;
            if (check == RefCheck::notReference) return wrongType("Object");
            out.value = vbind_ref(oid);
            return 0;
        }
        case vilnor_bool_type:
            // An int is refused here, whereas an integer index accepts True, since bool is a
            // subclass of int.
            if (!PyBool_Check(key)) return wrongType("bool");
            out.value = vbind_bool(key == Py_True ? 1 : 0);
            return 0;
        case vilnor_int_type:
        case vilnor_long_type: {
            if (!PyLong_Check(key)) return wrongType("int");
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(key, &overflow);
            if (x == -1 && PyErr_Occurred()) return -1;
            if (keyType == vilnor_int_type) {
                // overflow has to be tested as well: x is -1 then, which would pass as in range.
                if (overflow || x < INT32_MIN || x > INT32_MAX) {
                    PyErr_SetString(PyExc_OverflowError,
                                    "the key does not fit in 32 bits (an index of \"long\" takes 64)");
                    return -1;
                }
                out.value = vbind_int32(int32_t(x));
            } else {
                if (overflow) {
                    PyErr_SetString(PyExc_OverflowError, "the key does not fit in 64 bits");
                    return -1;
                }
                out.value = vbind_long(x);
            }
            return 0;
        }
        case vilnor_real_type: {
            double d;
            if (PyFloat_Check(key)) {
                d = PyFloat_AS_DOUBLE(key);
            } else if (PyLong_Check(key)) {
                // Ints are accepted for convenience of mixed numbers, but beyond 2**53 they may be
                // rounded to the nearest double; one too large for a double raises OverflowError.
                d = PyLong_AsDouble(key);
                if (d == -1.0 && PyErr_Occurred()) return -1;
            } else {
                return wrongType("float");
            }
            out.value = vbind_real(d);
            return 0;
        }
        default:
            break;
    }
    const char* p;
    Py_ssize_t n;
    if (PyUnicode_Check(key)) {
        Ref encoded;
        p = textBytes(key, n, encoded);
        if (!p) return -1;
        // encoded is set only when textBytes had to make a bytes object; otherwise the bytes lie
        // inside the str, so the key itself is held. Moving the Ref does not move the bytes, so p
        // stays valid.
        out.owner = encoded ? std::move(encoded) : Ref::borrow(key);
    } else if (PyBytes_Check(key)) {
        p = PyBytes_AS_STRING(key);
        n = PyBytes_GET_SIZE(key);
        out.owner = Ref::borrow(key);
    } else if (PyByteArray_Check(key) || PyMemoryView_Check(key)) {
        // Copied: the bytes of a mutable buffer could move under an iteration.
        out.owner = Ref(PyBytes_FromObject(key));
        if (!out.owner) return -1;
        p = PyBytes_AS_STRING(out.owner.get());
        n = PyBytes_GET_SIZE(out.owner.get());
    } else {
        return wrongType("str or bytes");
    }
    if (!fitsLength(n)) return -1;
    out.value = vbind_string(p, int(n));
    return 0;
}

// Also the scalars of loaded values, which the engine hands out in the same
// form as keys.
PyObject* keyValue(DatabaseObject* db, int keyType, const void* data, int size) {
    // Numbers are copied out with memcpy, so data need not be aligned. size matters only for
    // strings, as the other types have a fixed width.
    switch (keyType) {
        case vilnor_object_type: {
            vilnor_oid_t oid;
            std::memcpy(&oid, data, sizeof oid);
            return wrapOid(db, oid);
        }
        case vilnor_bool_type:
            return PyBool_FromLong(*static_cast<const signed char*>(data) != 0);
        case vilnor_int_type: {
            int32_t i;
            std::memcpy(&i, data, sizeof i);
            return PyLong_FromLong(i);
        }
        case vilnor_long_type: {
            int64_t l;
            std::memcpy(&l, data, sizeof l);
            return PyLong_FromLongLong(l);
        }
        case vilnor_real_type: {
            double d;
            std::memcpy(&d, data, sizeof d);
            return PyFloat_FromDouble(d);
        }
        default:
            return storedString(db, static_cast<const char*>(data), size);
    }
}

}  // namespace vpy
