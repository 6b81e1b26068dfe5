// The e-mail report's brace-format templates, formatted with the keyword `runtime`
// (and `traceback` for the crash body).
#include "ombrel/email/email.hpp"

// Fields in these strings are looked up when a report is formatted, so a misspelled one fails then
// and not at build or import time. The two macros expand to string literals that the compiler
// joins with their neighbours; that way the crash body and the summary share one set of
// environment lines, and the job and section counters one table. A brace meant as plain text has
// to be doubled.
#define ENVIRONMENT_LINES                                                                      \
    "Zelkor Instance   : {runtime.env.prefix}\n"                                               \
    "Python Version   : {runtime.env.python.name}-{runtime.env.python.version} "               \
    "({runtime.env.python.architecture})\n"                                                    \
    "CLI Arguments    : {runtime.env.argv.all}\n"                                              \
    "User             : {runtime.env.user}\n"                                                  \
    "Host Server      : {runtime.env.host.name}\n"                                             \
    "Host OS Version  : {runtime.env.host.distro} ({runtime.env.host.architecture})"

// `counters` must be a string literal, as it is joined between two others: "results" gives
// {runtime.job.results[passed]}, where format syntax takes the key without quotes. The text ends
// in a newline, unlike ENVIRONMENT_LINES.
#define RESULT_LINES(counters)                                                                 \
    "    Passed     : {runtime.job." counters "[passed]}\n"                                    \
    "    Passx      : {runtime.job." counters "[passx]}\n"                                     \
    "    Failed     : {runtime.job." counters "[failed]}\n"                                    \
    "    Aborted    : {runtime.job." counters "[aborted]}\n"                                   \
    "    Blocked    : {runtime.job." counters "[blocked]}\n"                                   \
    "    Skipped    : {runtime.job." counters "[skipped]}\n"                                   \
    "    Errored    : {runtime.job." counters "[errored]}\n"                                   \
    "\n"                                                                                       \
    "    TOTAL      : {runtime.job." counters "[total]}\n"

namespace ombrel::email {

// `max_len` is a nested field that sets the width of the name. With max_len 10, "abc" and "Passed"
// give "abc", 7 spaces, 4 spaces and "Passed", 20 characters in all. A longer name is not cut but
// pushes the result to the right.
const char* const TEST_RESULT_ROW = "{name:<{max_len}s}{result:>10s}";

const char* const ERROR_SUBJECT =
    "Zelkor Report - job: {runtime.job.name} by: {runtime.env.user}, "
    "!!! an exception occurred !!!";

const char* const PLUGIN_ERROR_SUBJECT =
    "Zelkor Report - job: {runtime.job.name} by: {runtime.env.user}, "
    "!!! exceptions occurred in Ombrel plugins !!!";

// Needs both `traceback` and `runtime`; leaving one out raises KeyError. The environment fields
// must resolve even for an early crash, since the crash report has no substitute body.
const char* const ERROR_BODY =
    "!!! an unhandled exception has interrupted execution !!!\n"
    "\n"
    "This may be caused by:\n"
    "    - keyboard interrupts (ctrl+c)\n"
    "    - job file issues\n"
    "    - unexpected exceptions from your plugins\n"
    "\n"
    "As a consequence:\n"
    "    - execution crashed and the environment may not be cleaned up\n"
    "    - VELDOR/NORAX uploading will likely not occur\n"
    "\n"
    "Please investigate the traceback below before raising issue to zelkor-support.\n"
    "\n"
    "--------------------------------------------------------------------------------\n"
    "\n" ENVIRONMENT_LINES
    "\n"
    "\n"
    "{traceback}\n";

// With 12 results, of which 9 passed, 1 passx and 2 failed, the end reads "total: 12 (P:9, PX:1,
// F:2 ...)".
const char* const DEFAULT_SUBJECT =
    "Zelkor Report - job: {runtime.job.name} by: {runtime.env.user}, "
    "total: {runtime.job.results[total]} (P:{runtime.job.results[passed]}, "
    "PX:{runtime.job.results[passx]}, F:{runtime.job.results[failed]} ...)";

// Being a key of DEFAULT_CONTENT, this title is not an extra section for render_html_body: a
// section stored under it appears in the text body but gets no HTML block.
const char* const SUMMARY_TITLE = "Ombrel Report";

// `formatted_elapsedtime` exists only once Job's update_job or its not_rolled_up has set it.
// Without it the formatting raises AttributeError, which the text report does not catch, and no
// message is built. The rates show two decimals: 66.6667 becomes 66.67.
const char* const SUMMARY_BODY =
    ENVIRONMENT_LINES "\n"
    "\n"
    "Job Information\n"
    "    Name         : {runtime.job.name}\n"
    "    Result       : {runtime.job.job_result}\n"
    "    Start time   : {runtime.job.starttime}\n"
    "    Stop time    : {runtime.job.stoptime}\n"
    "    Elapsed time : {runtime.job.formatted_elapsedtime}\n"
    "    Archive      : {runtime.archive}\n"
    "\n"
    "Total Tasks    : {runtime.tasks.count} {runtime.tasks.error_str}\n"
    "\n"
    "Overall Stats\n" RESULT_LINES("results")
    "\n"
    "Success Rate   : {runtime.job.results[success_rate]:.02f} %\n"
    "\n"
    "Section Stats\n" RESULT_LINES("section_results")
    "\n"
    "Section Success Rate   : {runtime.job.section_results[success_rate]:.02f} %";

}  // namespace ombrel::email
