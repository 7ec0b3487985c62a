// Values as JSON, shared by dump and export.
#pragma once

#include "json.h"
#include "model.h"

// Writes a value: ints as numbers, reals always with a decimal point or
// exponent (so they read back as reals; infinities and the usual NaN as
// {"$real": "inf"}, "-inf", "nan", any other NaN as {"$realBits": its 16 hex
// digits}), longs as {"$long": "n"}, references
// as {"$ref": oid}, strings as UTF-8 or {"$base64": ...}, arrays as arrays,
// maps as {"$map": [[key, value], ...]}. Bools are true/false, or
// {"$bool": n} for a stored byte other than 0 and 1.
void writeValue(JsonWriter& j, const Value& v);
