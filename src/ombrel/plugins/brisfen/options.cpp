// The clean and bring-up options, and those of every installed bring-up worker.
#include "ombrel/plugins/brisfen/operations.hpp"

namespace brisfen {

namespace {

using namespace pybind11::literals;

const char* const CLEAN_DEVICES_HELP =
    "Specify list of devices to clean, separated by spaces.  To clean groups of devices "
    "sequentially, specify as \"[[dev1, dev2], dev3]\".";
const char* const TEMPLATE_ACTION_HELP =
    "Specify whether to merge the user clean configuration on top of the template,override "
    "the user clean configuration with the template or ignore the template.";

// An option given any number of times, each time with one or more values: the
// destination collects one list per occurrence.
struct ListOption {
    // Only one of the two spellings is registered for a given parser, chosen by legacy_cli.
    const char* legacy;
    const char* modern;
    // The attribute of the parsed arguments, the same for both spellings.
    const char* dest;
    const char* help;  // null: hidden
};

// Still accepted on the command line, but the null help keeps them out of the help output.
const ListOption DEPRECATED_IMAGE_OPTIONS[] = {
    {"-clean_image", "--clean-image", "device_image_deprecated", nullptr},
    {"-clean_platform", "--clean-platform", "os_image_deprecated", nullptr},
};

const ListOption IMAGE_OPTIONS[] = {
    {"-clean_device_image", "--clean-device-image", "device_image",
     "list of clean images per device in format device:/path/to/image.bin"},
    {"-clean_os_image", "--clean-os-image", "os_image",
     "list of clean images per OS in format os:/path/to/image.bin"},
    {"-clean_group_image", "--clean-group-image", "group_image",
     "list of clean images per group in format group:/path/to/image.bin"},
    {"-clean_platform_image", "--clean-platform-image", "platform_image",
     "list of clean images per platform in format platform:/path/to/image.bin"},
    {"-clean_model_image", "--clean-model-image", "model_image",
     "list of clean images per model in format model:/path/to/image.bin"},
    {"-clean_image_json", "--clean-image-json", "image_set",
     "dictionary of clean images in JSON string"},
};

// Adds the options to the parser it is given and returns that same object. A true legacy_cli
// registers the single-dash spellings, otherwise the double-dash ones; `dest` is the same either
// way, so code that reads the parsed arguments need not know which was used.
py::object configure_parser(const interop::ModuleNames& g, py::object parser,
                            py::object legacy_cli) {
    bool legacy = is_true(legacy_cli);
    auto name = [legacy](const char* legacy_form, const char* modern_form) {
        return legacy ? legacy_form : modern_form;
    };
    py::object text = interop::builtin("str");
    py::object suppress = g["argparse"].attr("SUPPRESS");
    auto add_list_option = [&](py::object group, const ListOption& option) {
        // Append together with nargs "+" nests the values: `-clean_os_image a b -clean_os_image c`
        // gives [["a", "b"], ["c"]], and an option that is not given stays None.
        group.attr("add_argument")(name(option.legacy, option.modern), "dest"_a = option.dest,
                                   "action"_a = "append", "type"_a = text, "nargs"_a = "+",
                                   "metavar"_a = "", "default"_a = py::none(),
                                   "help"_a = option.help ? py::str(option.help) : suppress);
    };

    py::object grp = parser.attr("add_argument_group")("Clean");
    // Unlike the image options this uses the default store action, so a repeated option replaces
    // the earlier list: `-clean_file a b -clean_file c` leaves ["c"].
    grp.attr("add_argument")(
        name("-clean_file", "--clean-file"), "dest"_a = "clean_files", "nargs"_a = "+",
        "metavar"_a = "FILE",
        "help"_a = "Specify clean file location(s). Multiple clean files can be specified by "
                   "separating them with spaces.");
    // With nargs "*" the bare option stores an empty list, while leaving it out stores None;
    // do_clean likewise takes only None to mean the whole testbed. A group list that the shell
    // splits at its spaces arrives as several words, which do_clean joins with spaces again before
    // the selection is read.
    grp.attr("add_argument")(name("-clean_devices", "--clean-devices"),
                             "dest"_a = "clean_devices", "type"_a = text, "nargs"_a = "*",
                             "metavar"_a = "", "default"_a = py::none(),
                             "help"_a = CLEAN_DEVICES_HELP);
    // The default and the choices are read from the module when the parser is built, so rebinding
    // those names later does not change a parser that already exists.
    grp.attr("add_argument")(name("-clean_scope", "--clean-scope"), "dest"_a = "clean_scope",
                             "default"_a = g["JOB_SCOPE"],
                             "choices"_a = py::make_tuple(g["JOB_SCOPE"], g["TASK_SCOPE"]),
                             "help"_a = "Specify whether clean runs before job or per task");
    // False when absent. The bring-up and the reload of the clean configuration still run then;
    // do_bringup_clean_logic skips only the clean run and the publication after it.
    grp.attr("add_argument")(name("-invoke_clean", "--invoke-clean"), "dest"_a = "invoke_clean",
                             "action"_a = "store_true",
                             "help"_a = "Clean is only invoked if this parameter is specified.");
    // reload_configuration hands this value to the clean file loader and also picks the log banner
    // by it.
    grp.attr("add_argument")(name("-clean_template_action", "--clean-template-action"),
                             "dest"_a = "clean_template_action",
                             "default"_a = g["OVERRIDE_TEMPLATE"],
                             "choices"_a = py::make_tuple(g["MERGE_TEMPLATE"],
                                                          g["OVERRIDE_TEMPLATE"],
                                                          g["IGNORE_TEMPLATE"]),
                             "help"_a = TEMPLATE_ACTION_HELP);
    for (const ListOption& option : DEPRECATED_IMAGE_OPTIONS) {
        add_list_option(grp, option);
    }
    // Takes a single string instead of lists, so it cannot go through add_list_option although it
    // is hidden in the same way.
    grp.attr("add_argument")(name("-clean_separator", "--clean-separator"),
                             "dest"_a = "clean_separator", "type"_a = text, "metavar"_a = "",
                             "default"_a = ":", "help"_a = suppress);
    for (const ListOption& option : IMAGE_OPTIONS) {
        add_list_option(grp, option);
    }
    // The destination is not derived from the option name: perform_config_override and
    // invalid_overrides look up `config_override`. Items belong after one occurrence, since a
    // second one replaces the first list. Each item is split at its first "=" only, so `a__b=c=d`
    // sets key b under a from the text `c=d`.
    grp.attr("add_argument")(
        name("-clean_config_override", "--clean-config-override"), "dest"_a = "config_override",
        "type"_a = text, "nargs"_a = "+", "metavar"_a = "", "default"_a = py::none(),
        "help"_a = "list of config overrides in format path__to__some_key=value.");

    py::object bringup_grp = parser.attr("add_argument_group")("Bringup");
    bringup_grp.attr("add_argument")(name("-logical_testbed_file", "--logical-testbed-file"),
                                     "dest"_a = "logical_testbed_file", "action"_a = "store",
                                     "type"_a = text, "metavar"_a = "",
                                     "help"_a = "Specify logical testbed file location");
    bringup_grp.attr("add_argument")(name("-skip_teardown", "--skip-teardown"),
                                     "dest"_a = "skip_teardown", "action"_a = "store_true",
                                     "default"_a = false,
                                     "help"_a = "Skip teardown of the topology");
    // argparse applies % formatting to help texts, so the doubled sign is needed to show "100%"; a
    // single one would be read as the start of a format specifier.
    bringup_grp.attr("add_argument")(
        name("-skip_teardown_on_failure", "--skip-teardown-on-failure"),
        "dest"_a = "skip_teardown_on_failure", "action"_a = "store_true", "default"_a = false,
        "help"_a = "Skip teardown of the topology only if success rate is not 100%%");

    // a worker that cannot be loaded or fails to add its options is passed over
    py::object eps = g["get_entry_points"](g["HALVRIC_WORKER_ENTRYPOINT"]);
    // Workers come after the plugin's own options and share the parser. Under argparse's default
    // conflict handling, a worker that repeats a registered option string gets an ArgumentError,
    // which is passed over too; the options it added before that point stay in the parser.
    for (py::handle entrypoint : eps) {
        try {
            py::object worker = entrypoint.attr("load")();
            worker.attr("configure_parser")(parser, legacy_cli);
        } catch (py::error_already_set& error) {
            // KeyboardInterrupt and SystemExit are not Exception subclasses, so they still end the
            // loop and reach the caller.
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
        }
    }
    return parser;
}

}  // namespace

void define_options(py::handle cls, const interop::ModuleNames& g) {
    // A classmethod can be called before a plugin instance exists; the class argument itself is
    // not used. The lambda holds its own copy of `g` because it outlives this call.
    interop::def_classmethod(
        cls, "configure_parser", "(cls, parser, legacy_cli=True)",
        [g](py::object, py::object parser, py::object legacy_cli) {
            return configure_parser(g, parser, legacy_cli);
        });
}

}  // namespace brisfen
