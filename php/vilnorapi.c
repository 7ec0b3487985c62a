/* The vilnorapi module: registration, per-request state and its cleanup. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_vilnorapi.h"

#include "ext/standard/info.h"
#include "vilnorapi_arginfo.h"
#include "vilnorapi_errors.h"
#include "vilnorapi_handles.h"
#include "zend_exceptions.h"

ZEND_DECLARE_MODULE_GLOBALS(vilnorapi)

zend_class_entry* vilnorapi_exception_ce;

/* vilnorapi.exceptions=1: the functions throw VilnorException instead of
 * raising E_ERROR (and E_WARNING for a failed open or a bad handle), so a
 * script can catch a failure, roll back and answer its request. */
PHP_INI_BEGIN()
STD_PHP_INI_BOOLEAN("vilnorapi.exceptions", "0", PHP_INI_ALL, OnUpdateBool, exceptions, zend_vilnorapi_globals,
                    vilnorapi_globals)
PHP_INI_END()

#if defined(ZTS) && defined(COMPILE_DL_VILNORAPI)
ZEND_TSRMLS_CACHE_DEFINE()
#endif

static PHP_GINIT_FUNCTION(vilnorapi) {
#if defined(ZTS) && defined(COMPILE_DL_VILNORAPI)
    ZEND_TSRMLS_CACHE_UPDATE();
#endif
    memset(vilnorapi_globals, 0, sizeof *vilnorapi_globals);
}

static PHP_MINIT_FUNCTION(vilnorapi) {
    REGISTER_INI_ENTRIES();
    zend_class_entry ce;
    INIT_CLASS_ENTRY(ce, "VilnorException", NULL);
    vilnorapi_exception_ce = zend_register_internal_class_ex(&ce, zend_ce_exception);
    return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(vilnorapi) {
    UNREGISTER_INI_ENTRIES();
    return SUCCESS;
}

static PHP_RINIT_FUNCTION(vilnorapi) {
#if defined(ZTS) && defined(COMPILE_DL_VILNORAPI)
    ZEND_TSRMLS_CACHE_UPDATE();
#endif
    VILNORAPI_G(pending_count) = 0;
    vilnorapi_handles_startup();
    return SUCCESS;
}

/* A database the request left open (a script ended by an E_ERROR, or one
 * that never called vilnor_close) would otherwise stay open, and its file in
 * use, for the life of the PHP process. */
static PHP_RSHUTDOWN_FUNCTION(vilnorapi) {
    vilnorapi_handles_shutdown();
    return SUCCESS;
}

static PHP_MINFO_FUNCTION(vilnorapi) {
    php_info_print_table_start();
    php_info_print_table_row(2, "Vilnor object store support", "enabled");
    php_info_print_table_row(2, "Version", PHP_VILNORAPI_VERSION);
    php_info_print_table_row(2, "Engine library version", vilnor_version(NULL, NULL, NULL));
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}

zend_module_entry vilnorapi_module_entry = {
    STANDARD_MODULE_HEADER,
    "vilnorapi",
    ext_functions,
    PHP_MINIT(vilnorapi),
    PHP_MSHUTDOWN(vilnorapi),
    PHP_RINIT(vilnorapi),
    PHP_RSHUTDOWN(vilnorapi),
    PHP_MINFO(vilnorapi),
    PHP_VILNORAPI_VERSION,
    PHP_MODULE_GLOBALS(vilnorapi),
    PHP_GINIT(vilnorapi),
    NULL,
    NULL,
    STANDARD_MODULE_PROPERTIES_EX,
};

#ifdef COMPILE_DL_VILNORAPI
ZEND_GET_MODULE(vilnorapi)
#endif
