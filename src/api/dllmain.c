/* The engine library is built from the core archive as a whole; this unit
 * only gives the shared library target a source of its own. */
typedef int vilnor_dll_unit;
