dnl The vilnorapi extension: PHP script functions over the Vilnor engine
dnl library libvilnordll.so.

PHP_ARG_WITH([vilnorapi],
  [for Vilnor support],
  [AS_HELP_STRING([[--with-vilnorapi[=DIR]]],
    [Include Vilnor support. DIR holds include/vilnor.h (default: the parent
     of this directory when it is the repository, else where pkg-config's
     vilnor.pc says, else /usr/local or /usr)])])

PHP_ARG_WITH([vilnor-libdir],
  [for the directory of libvilnordll.so],
  [AS_HELP_STRING([[--with-vilnor-libdir=DIR]],
    [Directory of libvilnordll.so (default: DIR/build, then DIR/lib with
     its multiarch or 64-bit folders)])],
  [no], [no])

PHP_ARG_ENABLE([vilnor-rpath],
  [whether to record the library's directory as a run path],
  [AS_HELP_STRING([--disable-vilnor-rpath],
    [Record no run path, for a library in a folder the system searches
     (packages)])],
  [yes], [no])

if test "$PHP_VILNORAPI" != "no"; then
  VILNOR_PC_LIBDIR=
  if test "$PHP_VILNORAPI" != "yes"; then
    VILNOR_DIR=$PHP_VILNORAPI
  elif test -r "$abs_srcdir/../include/vilnor.h"; then
    VILNOR_DIR=`cd "$abs_srcdir/.." && pwd`
  elif pkg-config --exists vilnor 2>/dev/null; then
    VILNOR_DIR=`pkg-config --variable=prefix vilnor`
    VILNOR_PC_LIBDIR=`pkg-config --variable=libdir vilnor`
  elif test -r /usr/local/include/vilnor.h; then
    VILNOR_DIR=/usr/local
  else
    VILNOR_DIR=/usr
  fi

  AC_MSG_CHECKING([for vilnor.h])
  if test -r "$VILNOR_DIR/include/vilnor.h"; then
    AC_MSG_RESULT([$VILNOR_DIR/include])
  else
    AC_MSG_RESULT([not found])
    AC_MSG_ERROR([vilnor.h not found in $VILNOR_DIR/include])
  fi

  AC_MSG_CHECKING([for the directory of libvilnordll.so])
  if test "$PHP_VILNOR_LIBDIR" != "no"; then
    VILNOR_LIBDIR=$PHP_VILNOR_LIBDIR
  elif test -n "$VILNOR_PC_LIBDIR"; then
    VILNOR_LIBDIR=$VILNOR_PC_LIBDIR
  else
    VILNOR_MULTIARCH=`$CC -print-multiarch 2>/dev/null`
    VILNOR_LIBDIR=$VILNOR_DIR/lib
    for dir in "$VILNOR_DIR/build" "$VILNOR_DIR/lib/$VILNOR_MULTIARCH" "$VILNOR_DIR/lib64" "$VILNOR_DIR/lib"; do
      if test -r "$dir/libvilnordll.so"; then
        VILNOR_LIBDIR=$dir
        break
      fi
    done
  fi
  AC_MSG_RESULT([$VILNOR_LIBDIR])

  PHP_CHECK_LIBRARY([vilnordll], [vilnor_open],
    [
      PHP_ADD_INCLUDE([$VILNOR_DIR/include])
      if test "$PHP_VILNOR_RPATH" != "no"; then
        dnl Adds -L and the run-time path, so the module finds the engine
        dnl library where it was built.
        PHP_ADD_LIBRARY_WITH_PATH([vilnordll], [$VILNOR_LIBDIR], [VILNORAPI_SHARED_LIBADD])
      else
        VILNORAPI_SHARED_LIBADD="-L$VILNOR_LIBDIR $VILNORAPI_SHARED_LIBADD"
        PHP_ADD_LIBRARY([vilnordll], [1], [VILNORAPI_SHARED_LIBADD])
      fi
      AC_DEFINE([HAVE_VILNORAPI], [1], [Have the Vilnor engine library])
    ],
    [AC_MSG_ERROR([libvilnordll.so with vilnor_open not found in $VILNOR_LIBDIR])],
    [-L$VILNOR_LIBDIR])

  dnl The bindings' shared helper is compiled with the extension. In the
  dnl repository it is linked beside the sources from bindings/common, so a
  dnl build in php/ always compiles the current one; the PECL package and
  dnl the copy php/build.sh builds hold it beside them.
  AC_MSG_CHECKING([for the bindings' helper vilnorbind.c])
  if test -r "$abs_srcdir/../bindings/common/vilnorbind.c"; then
    for f in vilnorbind.c vilnorbind.h; do
      ln -sf "../bindings/common/$f" "$abs_srcdir/$f"
    done
    AC_MSG_RESULT([../bindings/common])
  elif test -r "$abs_srcdir/vilnorbind.c" && test -r "$abs_srcdir/vilnorbind.h"; then
    AC_MSG_RESULT([beside the sources])
  else
    AC_MSG_RESULT([not found])
    AC_MSG_ERROR([vilnorbind.c and vilnorbind.h are neither beside config.m4 nor in ../bindings/common])
  fi

  PHP_SUBST([VILNORAPI_SHARED_LIBADD])
  dnl Warnings are errors; PHP's function macros declare parameters that a
  dnl function need not use, as PHP's own build allows.
  PHP_NEW_EXTENSION([vilnorapi],
    [vilnorapi.c vilnorapi_errors.c vilnorapi_handles.c vilnorapi_values.c vilnorapi_database.c vilnorapi_objects.c vilnorapi_indices.c vilnorapi_arrays.c vilnorbind.c],
    [$ext_shared], [],
    [-Wall -Wextra -Werror -Wno-unused-parameter -DZEND_ENABLE_STATIC_TSRMLS_CACHE=1])
fi
