// Reading a previous run's rerun report: from a local rerun results file or run archive,
// or from an http(s) address, optionally with an access token as its user-info. A source
// that cannot be read is warned about and gives an empty report, so everything runs.
#include "ombrel/plugins/rerun/rerun.hpp"

#include <tuple>
#include <utility>

namespace rerun {

namespace {

const char* const RESULTS_MEMBER = "rerun.results";

// `message` (a text) is logged with the error's traceback; a name in it that is no valid
// text (a path of undecodable bytes) shows escaped.
void warn_everything_runs(const interop::ModuleNames& g, const py::str& message,
                          const py::error_already_set& error) {
    const std::string text = py::bytes(message.attr("encode")("utf-8", "backslashreplace"));
    interop::log_with_traceback(g["logger"], "warning", text, error);
    g["logger"].attr("warning")("Everything will run.");
}

// A report bigger than MAX_REPORT_SIZE is refused before it is loaded.
void check_size(const interop::ModuleNames& g, py::handle size, const char* what) {
    py::object limit = g["MAX_REPORT_SIZE"];
    if (size > limit) {
        interop::raise(interop::builtin("ValueError"),
                       py::str("{what} holds {size} bytes, more than the {limit} bytes a rerun "
                               "report may have")
                           .format(py::arg("what") = what, py::arg("size") = size,
                                   py::arg("limit") = limit)
                           .cast<std::string>());
    }
}

// A rerun report is printed whole in the debug log: it is read by the framework's reader,
// whose bound on aliases keeps a small hand-made file from expanding without bound there.
// A report that loads but is no mapping of task ids (a list, a text) is as unreadable as
// one that does not load: it is refused here, so everything runs, with a warning.
py::object load_report_yaml(const interop::ModuleNames& g, py::handle stream) {
    py::object report = g["yaml_load"](stream);
    if (!report.is_none() && !py::isinstance<py::dict>(report)) {
        interop::raise(interop::builtin("ValueError"),
                       py::str("the rerun report is a {}, not a mapping of task ids")
                           .format(py::type::of(report).attr("__name__"))
                           .cast<std::string>());
    }
    return report;
}

// The YAML of the top-level member "rerun.results" of a zip archive. The member is only
// read by that exact name, never extracted, so no member name reaches the file system.
py::object load_archive_report(const interop::ModuleNames& g, py::object path, bool announce) {
    py::object archive = g["zipfile"].attr("ZipFile")(path);
    return with_closing(archive, [&](py::object opened) {
        py::object info = opened.attr("getinfo")(RESULTS_MEMBER);
        check_size(g, info.attr("file_size"), "The archive member rerun.results");
        return with_closing(opened.attr("open")(info), [&](py::object member) {
            if (announce) {
                g["logger"].attr("info")("Extracting rerun.results file");
            }
            // The declared size is the sender's word: at most one byte over the limit is
            // ever unpacked, whatever the member really holds.
            py::object limit = g["MAX_REPORT_SIZE"];
            py::object content = member.attr("read")(limit + py::int_(1));
            if (py::len(content) > limit.cast<size_t>()) {
                interop::raise(interop::builtin("ValueError"),
                               py::str("The archive member rerun.results holds more than the {} "
                                       "bytes a rerun report may have")
                                   .format(limit)
                                   .cast<std::string>());
            }
            return load_report_yaml(g, content);
        });
    });
}

py::object load_text_report(const interop::ModuleNames& g, py::object path) {
    check_size(g, g["os"].attr("path").attr("getsize")(path), "The rerun file");
    py::object stream = interop::builtin("open")(path, py::arg("encoding") = "utf-8");
    return with_closing(stream, [&](py::object opened) {
        return load_report_yaml(g, opened);
    });
}

py::object get_file_rerun_report(const interop::ModuleNames& g, py::object filename) {
    if (!interop::is_true(g["os"].attr("path").attr("isfile")(filename))) {
        g["logger"].attr("warning")(
            py::str("Rerun file: {filename} does not exist.\nEverything will run.")
                .format(py::arg("filename") = filename));
        return py::dict();
    }
    try {
        if (interop::is_true(py::str(filename).attr("lower")().attr("endswith")(".zip"))) {
            return load_archive_report(g, filename, false);
        }
        return load_text_report(g, filename);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        warn_everything_runs(
            g,
            py::str("Unable to read rerun file: {filename}. There might be a problem with the "
                    "yaml format or the archive that contains it.")
                .format(py::arg("filename") = filename),
            error);
        return py::dict();
    }
}

// The downloaded copy: tried as a run archive first, then as the rerun results file.
py::object load_downloaded_report(const interop::ModuleNames& g, py::object path) {
    try {
        return load_archive_report(g, path, true);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
    }
    return load_text_report(g, path);
}

// The access token of an http(s) address: the user-info of its authority (from the "//"
// to the first "/", "?" or "#"), unless the authority holds a colon (a password, a port):
// such an address is fetched as it stands. Taking the token out removes exactly the
// user-info and its "@", so the host, path and query stay those of the address.
std::pair<py::object, py::object> split_access_token(const interop::ModuleNames& g,
                                                     py::object url) {
    // encoded by Python, so an address that is no text raises an error the reader reports
    const std::string address = py::bytes(py::str(url).attr("encode")("utf-8"));
    auto no_token = std::make_pair(url, py::object(py::none()));
    std::string scheme;
    for (const char* known : {"http://", "https://"}) {
        if (address.rfind(known, 0) == 0) {
            scheme = known;
        }
    }
    if (scheme.empty()) {
        return no_token;
    }
    const std::string netloc = py::bytes(g["urlsplit"](url).attr("netloc").attr("encode")("utf-8"));
    const auto at = netloc.rfind('@');
    if (at == std::string::npos || at == 0 || netloc.find(':') != std::string::npos ||
        address.compare(scheme.size(), netloc.size(), netloc) != 0) {
        return no_token;
    }
    const std::string token = netloc.substr(0, at);
    return {py::bytes(scheme + address.substr(scheme.size() + at + 1)).attr("decode")("utf-8"),
            py::bytes(token).attr("decode")("utf-8")};
}

py::object get_http_rerun_report(const interop::ModuleNames& g, py::object url) {
    py::object address = url;
    try {
        g["logger"].attr("info")("Downloading rerun results file");
        py::object token;
        std::tie(address, token) = split_access_token(g, url);
        py::object copy = g["tempfile"].attr("NamedTemporaryFile")();
        return with_closing(copy, [&](py::object opened) {
            py::object path = opened.attr("name");
            py::object written = g["utils"].attr("download_file_contents")(
                py::arg("url") = address, py::arg("filename") = path,
                py::arg("auth_token") = token);
            if (!interop::is_true(written)) {
                interop::raise(interop::builtin("ValueError"), "Empty file - no bytes downloaded");
            }
            return load_downloaded_report(g, path);
        });
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        // user-info left in the address (a password, a token beside a port) is not shown
        py::object shown = g["hide_user_info"](address);
        warn_everything_runs(g,
                             py::str("Unable to fetch/read rerun from address {address}.")
                                 .format(py::arg("address") = shown),
                             error);
        return py::dict();
    }
}

}  // namespace

void define_report_sources(py::handle cls, const interop::ModuleNames& g) {
    interop::def_method(
        cls, "get_http_rerun_report", "(self, url)",
        [g](py::object /*self*/, py::object url) { return get_http_rerun_report(g, url); });
    interop::def_method(
        cls, "get_file_rerun_report", "(self, filename)",
        [g](py::object /*self*/, py::object filename) { return get_file_rerun_report(g, filename); });
}

}  // namespace rerun
