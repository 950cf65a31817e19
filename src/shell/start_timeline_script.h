#ifndef TARNWICK_SHELL_START_TIMELINE_SCRIPT_H
#define TARNWICK_SHELL_START_TIMELINE_SCRIPT_H

/* Shared by the program and the benchmark's bare WebKitGTK window (plain C), so that both
 * report the page's phases the same way. */

#define TARNWICK_START_TIMELINE_VARIABLE "TARNWICK_START_TIMELINE"

/* The script message handler the observer reports to. */
#define TARNWICK_START_TIMELINE_HANDLER "tarnwickStartTimeline"

/* Injected at document start: reports every paint entry (first paint, first contentful paint)
 * and every mark of the page ("tarnwick:..."), each as "<name> <epoch milliseconds>". */
#define TARNWICK_START_TIMELINE_SCRIPT                                                          \
    "(function () {"                                                                            \
    "  var h = window.webkit && window.webkit.messageHandlers &&"                              \
    "    window.webkit.messageHandlers." TARNWICK_START_TIMELINE_HANDLER ";"                    \
    "  if (!h || typeof PerformanceObserver !== 'function') return;"                          \
    "  var origin = performance.timeOrigin;"                                                    \
    "  function report(list) {"                                                                 \
    "    list.getEntries().forEach(function (e) {"                                              \
    "      if (e.entryType === 'mark' && e.name.indexOf('tarnwick:') !== 0) return;"          \
    "      h.postMessage(e.name + ' ' + (origin + e.startTime).toFixed(3));"                     \
    "    });"                                                                                   \
    "  }"                                                                                       \
    "  ['paint', 'mark'].forEach(function (type) {"                                             \
    "    try { new PerformanceObserver(report).observe({ type: type, buffered: true }); }"      \
    "    catch (e) {}"                                                                          \
    "  });"                                                                                     \
    "})();"

#endif
