// The HTML body of a report's message: the Jinja2 page template rendered with the
// runtime, and every extra section of the report as a block after the page's marker.
#include "ombrel/email/email.hpp"

namespace ombrel::email {

namespace {

const char* const PAGE_TEMPLATE = "email_template.html";
const char* const SECTION_TEMPLATE = "custom_section.html";
const char* const TOPOLOGY_TEMPLATE = "custom_topology.html";
const char* const TOPOLOGY_TITLE = "Topology";
const char* const MARKER = "^";
// Blocks go in after the marker and the 3 characters that close it.
const Py_ssize_t MARKER_SPAN = 4;
// The crash report's one HTML section, holding its text body.
const char* const CRASH_SECTION_TITLE = "!!! Exception Occurred !!!";

py::object path_module() {
    return py::module_::import("os").attr("path");
}

py::object template_directory() {
    const interop::ModuleNames g(MODULE);
    py::object path = path_module();
    return path.attr("join")(path.attr("dirname")(g["__file__"]), "templates");
}

py::str read_text(py::handle path) {
    py::object stream = interop::builtin("open")(path);
    py::object text;
    try {
        text = stream.attr("read")();
    } catch (...) {
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
    return text;
}

py::object page_template(py::handle custom_template, py::handle directory) {
    const interop::ModuleNames g(MODULE);
    if (!is_true(custom_template)) {
        py::object environment =
            g["Environment"](py::arg("loader") = g["FileSystemLoader"](directory));
        return environment.attr("get_template")(PAGE_TEMPLATE);
    }
    py::object file_loader = g["FileSystemLoader"];
    py::list loaders;
    loaders.append(file_loader(path_module().attr("dirname")(custom_template)));
    loaders.append(file_loader(directory));
    py::object environment =
        g["Environment"](py::arg("loader") = g["ChoiceLoader"](loaders));
    if (read_text(custom_template).contains("extends")) {
        py::object name = py::module_::import("ntpath").attr("basename")(custom_template);
        return environment.attr("get_template")(name);
    }
    g["logger"].attr("warning")("Did not find an extend tag in customtemplate.");
    return environment.attr("get_template")(PAGE_TEMPLATE);
}

// The titled texts shown as blocks: the crash report shows its text body, any other
// report the sections of its `contents`.
py::object html_sections(py::handle report) {
    if (py::isinstance(report, interop::ModuleNames(MODULE)["ExceptionEmailReport"])) {
        py::dict sections;
        sections[CRASH_SECTION_TITLE] = report.attr("format_content")();
        return sections;
    }
    return report.attr("contents");
}

}  // namespace

py::object render_html_body(py::handle report) {
    const interop::ModuleNames g(MODULE);
    py::object directory = template_directory();
    py::object custom_template = interop::getattr_or(report, "custom_template", py::none());
    py::object html = page_template(custom_template, directory)
                          .attr("render")(py::arg("runtime") = report.attr("runtime"));

    py::object path = path_module();
    py::str section_block = read_text(path.attr("join")(directory, SECTION_TEMPLATE));
    py::str topology_block = read_text(path.attr("join")(directory, TOPOLOGY_TEMPLATE));

    py::object sections = html_sections(report);
    py::object builtins = py::module_::import("builtins");
    py::object extra_titles = builtins.attr("set")(sections.attr("keys")()) -
                              builtins.attr("set")(g["DEFAULT_CONTENT"].attr("keys")());
    if (!is_true(extra_titles)) {
        return html;
    }

    Py_ssize_t position = html.attr("index")(MARKER).cast<Py_ssize_t>() + MARKER_SPAN;
    py::object escape = py::module_::import("html").attr("escape");
    for (py::handle item : sections.attr("items")()) {
        py::object title = item[py::int_(0)];
        if (!extra_titles.contains(title)) {
            continue;
        }
        // Titles and texts come from outside (tracebacks, device output): escaped, so
        // they show as text and cannot add markup to the page.
        py::str block_template = title.equal(py::str(TOPOLOGY_TITLE)) ? topology_block
                                                                      : section_block;
        py::object block = block_template.attr("format")(
            py::arg("section_title") = escape(py::str(title)),
            py::arg("custom") = escape(py::str(item[py::int_(1)])));
        py::object head = html[py::slice(0, position, 1)];
        py::object tail = html[py::slice(position, py::len(html), 1)];
        html = head + block + tail;
    }
    return html;
}

}  // namespace ombrel::email
