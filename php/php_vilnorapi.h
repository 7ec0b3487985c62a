/* The vilnorapi extension: PHP script functions over the Vilnor engine. */
#ifndef PHP_VILNORAPI_H
#define PHP_VILNORAPI_H

#include "php.h"
#include "vilnor.h"
#include "vilnorbind.h"

/* The extension comes with the engine and carries the version of its header. */
#define PHP_VILNORAPI_VERSION VILNOR_VERSION

extern zend_module_entry vilnorapi_module_entry;
#define phpext_vilnorapi_ptr &vilnorapi_module_entry

/* One engine error reported during an engine call, kept until the call has
 * returned (the engine reports while it holds its lock). */
typedef struct {
    int error_class;
    char message[512];
} vilnorapi_pending_error;

#define VILNORAPI_MAX_PENDING 4

/* Per-request (per-thread under ZTS) state: errors waiting to be raised and
 * the handles this request was given and has not released yet. */
ZEND_BEGIN_MODULE_GLOBALS(vilnorapi)
vilnorapi_pending_error pending[VILNORAPI_MAX_PENDING];
int pending_count;
vbind_table handles;
bool handles_ready;
bool exceptions; /* vilnorapi.exceptions: failures throw VilnorException */
ZEND_END_MODULE_GLOBALS(vilnorapi)

ZEND_EXTERN_MODULE_GLOBALS(vilnorapi)

#define VILNORAPI_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(vilnorapi, v)

/* VilnorException: the error class as its code, the engine's message. */
extern zend_class_entry* vilnorapi_exception_ce;

#if defined(ZTS) && defined(COMPILE_DL_VILNORAPI)
ZEND_TSRMLS_CACHE_EXTERN()
#endif

#endif /* PHP_VILNORAPI_H */
