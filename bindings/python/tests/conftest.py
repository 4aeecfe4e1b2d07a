# SPDX-License-Identifier: Apache-2.0
"""pytest set-up: names the copy of the package and the library under test in the header."""

import os

import quelvar

SOURCE_PACKAGE = os.path.realpath(os.path.join(os.path.dirname(__file__), os.pardir, "quelvar"))


def pytest_report_header(config):
    here = os.path.realpath(os.path.dirname(quelvar.__file__))
    lines = ["quelvar package: %s" % here]
    try:
        quelvar.load_library()
        lines.append("libquelvar: %s (%s)" % (quelvar.library_path(), quelvar.version()))
    except OSError as e:
        lines.append("libquelvar: not loaded (%s)" % e)
    return lines


def pytest_configure(config):
    # The runner installs the package and asks for that copy: a test run that picked up the
    # checkout's folder instead would prove nothing about the installed package.
    if os.environ.get("QUELVAR_EXPECT_INSTALLED") and os.path.realpath(os.path.dirname(quelvar.__file__)) == SOURCE_PACKAGE:
        raise RuntimeError("the tests imported quelvar from the checkout (%s), not the installed package" % SOURCE_PACKAGE)
