"""The package's modules import each other without a circle.

Every import statement counts, those inside functions too; only the imports
under `if TYPE_CHECKING:` (annotations, never executed) are left out. The
command line (`vantrel_reader.cli`) sits on top: nothing below imports it.
No module uses another module's underscore names, imported or reached
through a module or an object (`cap._matches`): what modules share is
public. The core extension (`_pml_core`), `_version` and `_symbol_worker`
are modules of their own, not private names.
"""

import ast
import pathlib

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parent.parent / 'vantrel_reader'


def module_files():
    files = {}
    for path in PACKAGE.rglob('*.py'):
        parts = path.relative_to(PACKAGE.parent).with_suffix('').parts
        if parts[-1] == '__init__':
            parts = parts[:-1]
        files['.'.join(parts)] = path
    return files


def imported_from(node, base):
    """The module a `from ... import` statement reads, relative forms
    resolved against the package `base` (a list of names)."""
    if not node.level:
        return node.module or ''
    parent = '.'.join(base[: len(base) - node.level + 1])
    return parent + ('.' + node.module if node.module else '')


def imports_of(name, path, known):
    """The package's modules that `name` imports."""
    tree = ast.parse(path.read_text())
    annotations_only = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and 'TYPE_CHECKING' in ast.unparse(node.test):
            for inner in node.body:
                annotations_only.update(id(x) for x in ast.walk(inner))
    base = name.split('.') if path.name == '__init__.py' else name.split('.')[:-1]
    found = set()
    for node in ast.walk(tree):
        if id(node) in annotations_only:
            continue
        if isinstance(node, ast.Import):
            found.update(a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            module = imported_from(node, base)
            for alias in node.names:
                sub = f'{module}.{alias.name}'
                found.add(sub if sub in known else module)
    return {m for m in found if m in known and m != name}


# Modules with an underscore name that others may import; the methods of
# named tuples and argparse's list of actions are public API despite theirs.
SHARED_MODULES = {'_pml_core', '_version', '_symbol_worker'}
PUBLIC_ATTRIBUTES = {'_replace', '_asdict', '_fields', '_make', '_actions'}


def _private(name):
    return name.startswith('_') and not name.startswith('__') and name not in SHARED_MODULES


def private_uses(name, path, known):
    """Underscore names of other modules that `name` uses: imported from a
    module of the package, read from an imported module, or read from an
    object (anything but self and cls) when the module defines no such name
    itself."""
    tree = ast.parse(path.read_text())
    base = name.split('.') if path.name == '__init__.py' else name.split('.')[:-1]
    own = set()
    modules = {}  # local name -> module of the package
    found = []
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            own.add(node.name)
        elif isinstance(node, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            for target in targets:
                for t in ast.walk(target):
                    if isinstance(t, ast.Attribute):
                        own.add(t.attr)
                    elif isinstance(t, ast.Name):
                        own.add(t.id)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name in known and alias.asname:
                    modules[alias.asname] = alias.name
        elif isinstance(node, ast.ImportFrom):
            module = imported_from(node, base)
            for alias in node.names:
                sub = f'{module}.{alias.name}'
                if sub in known:
                    modules[alias.asname or alias.name] = sub
                elif module in known and module != name and _private(alias.name):
                    found.append(f'{node.lineno}: from {module} import {alias.name}')
    for node in ast.walk(tree):
        if not isinstance(node, ast.Attribute) or not _private(node.attr):
            continue
        if node.attr in PUBLIC_ATTRIBUTES:
            continue
        value = node.value
        if isinstance(value, ast.Name) and value.id in modules:
            if modules[value.id] != name:
                found.append(f'{node.lineno}: {modules[value.id]}.{node.attr}')
        elif isinstance(value, ast.Name) and value.id in ('self', 'cls'):
            continue
        elif node.attr not in own:
            found.append(f'{node.lineno}: {ast.unparse(value)}.{node.attr}')
    return sorted(found, key=lambda use: int(use.split(':')[0]))


def import_graph():
    files = module_files()
    return {name: imports_of(name, path, files) for name, path in files.items()}


def find_circle(graph):
    """One circle of the graph as a list of modules, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 'open'
        stack.append(node)
        for nxt in sorted(graph[node]):
            if state.get(nxt) == 'open':
                return stack[stack.index(nxt) :] + [nxt]
            if nxt not in state:
                circle = visit(nxt)
                if circle:
                    return circle
        state[node] = 'done'
        stack.pop()
        return None

    for node in sorted(graph):
        if node not in state:
            circle = visit(node)
            if circle:
                return circle
    return None


@pytest.mark.parametrize(
    'graph, circle',
    [
        ({'a': {'b'}, 'b': {'c'}, 'c': set()}, None),
        ({'a': {'b'}, 'b': {'c'}, 'c': {'a'}}, ['a', 'b', 'c', 'a']),
        ({'a': {'a2'}, 'a2': set(), 'b': {'c'}, 'c': {'b'}}, ['b', 'c', 'b']),
    ],
)
def test_find_circle_on_hand_built_graphs(graph, circle):
    assert find_circle(graph) == circle


def test_imports_are_read_from_functions_and_relative_forms(tmp_path):
    # The reader of import statements itself, on a module written here.
    path = tmp_path / 'm.py'
    path.write_text(
        'from typing import TYPE_CHECKING\n'
        'from . import x\n'
        'from .y import thing\n'
        'if TYPE_CHECKING:\n'
        '    from .z import Z\n'
        'def f():\n'
        '    from .sub import w\n'
        '    from .. import top\n'
    )
    known = {'p', 'p.q', 'p.q.m', 'p.q.x', 'p.q.y', 'p.q.z', 'p.q.sub', 'p.top'}
    assert imports_of('p.q.m', path, known) == {'p.q.x', 'p.q.y', 'p.q.sub', 'p.top'}


def test_the_package_has_no_import_circle():
    graph = import_graph()
    assert 'vantrel_reader.capture' in graph and 'vantrel_reader.cli.main' in graph
    assert find_circle(graph) is None


def test_nothing_below_the_command_line_imports_it():
    graph = import_graph()
    below = {
        m
        for m in graph
        if not m.startswith('vantrel_reader.cli') and m != 'vantrel_reader.__main__'
    }
    users = {m for m in below if any(t.startswith('vantrel_reader.cli') for t in graph[m])}
    assert users == set()


def test_private_names_are_found_in_imports_modules_and_objects(tmp_path):
    # The checker itself, on a module written here.
    path = tmp_path / 'm.py'
    path.write_text(
        'from . import other, _pml_core\n'
        'from .other import _helper, public\n'
        'from ._version import __version__\n'
        'import p.q.other as o\n'
        'def _mine(cap):\n'
        '    other._read(1)\n'
        '    o._x\n'
        '    cap._matches(None)\n'
        '    cap._mine\n'
        '    t._replace(a=1)\n'
        '    _pml_core._thing\n'
        'class C:\n'
        '    def f(self, other_c):\n'
        '        self._own = other_c._own\n'
    )
    known = {'p', 'p.q', 'p.q.m', 'p.q.other', 'p.q._pml_core', 'p.q._version'}
    assert private_uses('p.q.m', path, known) == [
        '2: from p.q.other import _helper',
        '6: p.q.other._read',
        '7: p.q.other._x',
        '8: cap._matches',
        '11: p.q._pml_core._thing',
    ]


def test_no_module_uses_another_modules_private_names():
    files = module_files()
    found = {
        name: uses for name, path in files.items() if (uses := private_uses(name, path, files))
    }
    assert found == {}
