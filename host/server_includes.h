// Server-side includes for the docroot's .shtml pages: a result page shows
// the facts of its own address (file, size, status) as HTML, with no script
// in the browser. A small subset of the SSI directives that nginx and
// Apache know, over the request's query arguments only:
//
//   <!--#echo var="arg_NAME" -->          the query argument NAME
//   <!--#echo var="arg_NAME" default="X" -->  ... or X when it is empty or absent
//   <!--#if expr="$arg_NAME" -->          true when the argument is not empty
//   <!--#if expr="$arg_NAME = TEXT" -->   the argument equals TEXT ("!=": differs)
//   <!--#elif expr="..." -->  <!--#else -->  <!--#endif -->
//
// An argument's value is decoded as a form value (%XX and "+"), then written
// with & < > " ' as character references, so that no address can add markup
// to the page; a default is written as it stands. Conditions nest. An
// unknown or malformed directive becomes "[an error occurred while
// processing the directive]", as in those servers; an if without its endif
// lasts to the end of the page.
#pragma once

#include <string>
#include <string_view>

// True for a file name that is rendered: one ending in ".shtml" (any case).
bool HasServerIncludes(std::string_view fileName);

// The page with its directives replaced, the values taken from query (the
// request's query string without "?").
std::string RenderServerIncludes(std::string_view page, std::string_view query);
