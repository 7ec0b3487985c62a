/* Engine errors reach PHP in two steps: the engine's error handler only
 * records them (it runs while the engine holds the database lock, so raising
 * a PHP error there would leave the engine locked and half done), and every
 * PHP function raises what was recorded once the engine call has returned.
 * Class 2 (a database cannot be opened) becomes an E_WARNING, every other
 * class an E_ERROR, always with the engine's message as it is. With the ini
 * setting vilnorapi.exceptions=1 the first error of a call is thrown as a
 * VilnorException instead (its code the error class), and the module's own
 * warnings too. */
#ifndef VILNORAPI_ERRORS_H
#define VILNORAPI_ERRORS_H

/* The handler given to vilnor_open. */
void vilnorapi_error_handler(int error_class, const char* message);

/* Records an error found by the module itself, delivered like an engine one. */
void vilnorapi_report(int error_class, const char* message);

/* Raises the recorded errors in the order they came and forgets them; an
 * E_ERROR ends the script and does not return. */
void vilnorapi_raise_pending(void);

/* The same for a failed open, which the script sees as the result 0
 * whatever the engine met on the way (a damaged file reports class 3 while
 * it is read): every error an E_WARNING of vilnor_open(), the open's own
 * message followed by detail (the engine's reason, "PATH: no such
 * folder"), which may be NULL. */
void vilnorapi_raise_open_failure(const char* detail);

/* Forgets recorded errors (request shutdown has nobody to tell). */
void vilnorapi_discard_pending(void);

/* A failure the module finds itself that lets the script go on: an
 * E_WARNING with the message, or, with exceptions, a VilnorException of
 * that error class. */
void vilnorapi_warn(int error_class, const char* format, ...) ZEND_ATTRIBUTE_FORMAT(printf, 2, 3);

#endif /* VILNORAPI_ERRORS_H */
