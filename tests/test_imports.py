"""The package's modules import each other without a circle.

Every import statement counts, those inside functions too; only the imports
under `if TYPE_CHECKING:` (annotations, never executed) are left out. The
command line (`vantrel_reader.cli`) sits on top: nothing below imports it.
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
            if node.level:
                parent = '.'.join(base[: len(base) - node.level + 1])
                module = parent + ('.' + node.module if node.module else '')
            else:
                module = node.module or ''
            for alias in node.names:
                sub = f'{module}.{alias.name}'
                found.add(sub if sub in known else module)
    return {m for m in found if m in known and m != name}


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
