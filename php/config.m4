dnl The vilnorapi extension: PHP script functions over the Vilnor engine
dnl library libvilnordll.so.

PHP_ARG_WITH([vilnorapi],
  [for Vilnor support],
  [AS_HELP_STRING([[--with-vilnorapi[=DIR]]],
    [Include Vilnor support. DIR holds include/vilnor.h (default: the parent
     of this directory, the repository)])])

PHP_ARG_WITH([vilnor-libdir],
  [for the directory of libvilnordll.so],
  [AS_HELP_STRING([[--with-vilnor-libdir=DIR]],
    [Directory of libvilnordll.so (default: DIR/build, then DIR/lib)])],
  [no], [no])

if test "$PHP_VILNORAPI" != "no"; then
  if test "$PHP_VILNORAPI" = "yes"; then
    VILNOR_DIR=`cd "$abs_srcdir/.." && pwd`
  else
    VILNOR_DIR=$PHP_VILNORAPI
  fi

  AC_MSG_CHECKING([for vilnor.h])
  if test -r "$VILNOR_DIR/include/vilnor.h"; then
    AC_MSG_RESULT([$VILNOR_DIR/include])
  else
    AC_MSG_RESULT([not found])
    AC_MSG_ERROR([vilnor.h not found in $VILNOR_DIR/include])
  fi

  if test "$PHP_VILNOR_LIBDIR" != "no"; then
    VILNOR_LIBDIR=$PHP_VILNOR_LIBDIR
  elif test -r "$VILNOR_DIR/build/libvilnordll.so"; then
    VILNOR_LIBDIR=$VILNOR_DIR/build
  else
    VILNOR_LIBDIR=$VILNOR_DIR/lib
  fi

  PHP_CHECK_LIBRARY([vilnordll], [vilnor_open],
    [
      PHP_ADD_INCLUDE([$VILNOR_DIR/include])
      dnl Adds -L and the run-time path, so the module finds the engine
      dnl library where it was built.
      PHP_ADD_LIBRARY_WITH_PATH([vilnordll], [$VILNOR_LIBDIR], [VILNORAPI_SHARED_LIBADD])
      AC_DEFINE([HAVE_VILNORAPI], [1], [Have the Vilnor engine library])
    ],
    [AC_MSG_ERROR([libvilnordll.so with vilnor_open not found in $VILNOR_LIBDIR])],
    [-L$VILNOR_LIBDIR])

  PHP_SUBST([VILNORAPI_SHARED_LIBADD])
  dnl Warnings are errors; PHP's function macros declare parameters that a
  dnl function need not use, as PHP's own build allows.
  PHP_NEW_EXTENSION([vilnorapi],
    [vilnorapi.c vilnorapi_errors.c vilnorapi_handles.c vilnorapi_values.c vilnorapi_database.c vilnorapi_objects.c vilnorapi_indices.c vilnorapi_arrays.c vilnorbind.c],
    [$ext_shared], [],
    [-Wall -Wextra -Werror -Wno-unused-parameter -DZEND_ENABLE_STATIC_TSRMLS_CACHE=1])
fi
