"""What a stored value comes back as, and a comparison that tells types
apart (True is not 1, 1.0 is not 1) and needs no recursion, for values
nested deeper than the interpreter's recursion limit."""

import math

import vilnor


def utf8(b):
    try:
        return b.decode("utf-8")
    except UnicodeDecodeError:
        return None


def expected(value, strings="auto", as_key=False):
    """The value as loading gives it back: tuples as lists, bytes-like as
    bytes or str by the strings mode, containers that are dict keys as
    tuples (a dict as a tuple of pairs). Entries whose keys come back equal
    keep the last value, as a dict built in order does. Recursive: for the
    values of ordinary depth the tests generate."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        b = bytes(value)
        if strings == "bytes":
            return b
        if strings == "str":
            return b.decode("utf-8", "surrogateescape")
        text = utf8(b)
        return b if text is None else text
    if isinstance(value, str):
        return expected(value.encode("utf-8", "surrogateescape"), strings, as_key)  # what is stored
    if isinstance(value, (list, tuple)):
        items = [expected(v, strings, as_key) for v in value]
        return tuple(items) if as_key else items
    if isinstance(value, dict):
        pairs = [(expected(k, strings, True), expected(v, strings, as_key)) for k, v in value.items()]
        if as_key:
            return tuple(pairs)
        out = {}
        for k, v in pairs:
            out[k] = v
        return out
    return value


def same(a, b):
    """Deep equality with exact types (list is not tuple, True is not 1), NaN
    equal to NaN, Objects by identity; without recursion."""
    stack = [(a, b)]
    while stack:
        x, y = stack.pop()
        if type(x) is not type(y):
            return False
        if isinstance(x, (vilnor.Object, vilnor.Index)):
            if x is not y:
                return False
        elif isinstance(x, float):
            if not (x == y or (math.isnan(x) and math.isnan(y))) or math.copysign(1, x) != math.copysign(1, y):
                return False
        elif isinstance(x, (list, tuple)):
            if len(x) != len(y):
                return False
            stack.extend(zip(x, y))
        elif isinstance(x, dict):
            if len(x) != len(y):
                return False
            for (kx, vx), (ky, vy) in zip(x.items(), y.items()):
                stack.append((kx, ky))
                stack.append((vx, vy))
        elif x != y:
            return False
    return True


def nested_list(depth, leaf=0):
    v = leaf
    for _ in range(depth):
        v = [v]
    return v


def nested_dict(depth, leaf=0):
    v = leaf
    for i in range(depth):
        v = {"k%d" % (i % 3): v}
    return v
