"""Text filter expressions: what they become, and how bad ones are refused."""

import re

import pytest

from vantrel_reader.expr import escape_pattern, exact_pattern, parse_where, to_filter_tree

RUN_KEY = r'\\CurrentVersion\\Run'

VALID = [
    # plain comparisons: numbers, text, booleans, hex, signs, floats
    ('pid == 4', ['pid', '==', 4]),
    ('pid>=0x10', ['pid', '>=', 16]),
    ('duration > 0.5', ['duration', '>', 0.5]),
    ('duration > 1e-3', ['duration', '>', 0.001]),
    ('is_64_bit == TRUE', ['is_64_bit', '==', True]),
    ('virtualized != false', ['virtualized', '!=', False]),
    ('event_class == "Registry"', ['event_class', '==', 'Registry']),
    ("timestamp >= '2024-05-01T10:00:00'", ['timestamp', '>=', '2024-05-01T10:00:00']),
    # text fields: ~ is passed as is, == and != become anchored escaped patterns
    ('path ~ "' + RUN_KEY + '"', ['path', 'regex', RUN_KEY]),
    ('operation == "RegSetValue"', ['operation', 'regex', '^RegSetValue$']),
    ('operation == "Process Create"', ['operation', 'regex', '^Process Create$']),
    (r'path == "C:\a.txt"', ['path', 'regex', r'^C:\\a\.txt$']),
    ('result != "SUCCESS"', {'NOT': ['result', 'regex', '^SUCCESS$']}),
    ('version == 10', ['version', 'regex', '^10$']),
    # quotes inside quoted text are doubled; the other quote style is literal
    ('''user == 'it''s' ''', ['user', 'regex', "^it's$"]),
    ('''user == "a'b" ''', ['user', 'regex', "^a'b$"]),
    # boolean structure: precedence not > and > or, flattening, parentheses
    (
        'pid == 1 or pid == 2 and tid == 3',
        {'OR': [['pid', '==', 1], {'AND': [['pid', '==', 2], ['tid', '==', 3]]}]},
    ),
    (
        '(pid == 1 or pid == 2) and tid == 3',
        {'AND': [{'OR': [['pid', '==', 1], ['pid', '==', 2]]}, ['tid', '==', 3]]},
    ),
    (
        'pid == 1 OR pid == 2 Or (pid == 3 or pid == 4)',
        {'OR': [['pid', '==', n] for n in (1, 2, 3, 4)]},
    ),
    ('not not pid == 1', {'NOT': {'NOT': ['pid', '==', 1]}}),
    ('NOT (pid == 1 and tid == 2)', {'NOT': {'AND': [['pid', '==', 1], ['tid', '==', 2]]}}),
    ('  ((pid == 1))  ', ['pid', '==', 1]),
    (
        'process_name ~ "powershell" and (operation == "RegSetValue" or category == "Write")'
        ' and timestamp >= "2024-05-01T10:00:00"',
        {
            'AND': [
                ['process_name', 'regex', 'powershell'],
                {'OR': [['operation', 'regex', '^RegSetValue$'], ['category', 'regex', '^Write$']]},
                ['timestamp', '>=', '2024-05-01T10:00:00'],
            ]
        },
    ),
]


@pytest.mark.parametrize('text, tree', VALID, ids=[t for t, _ in VALID])
def test_valid_expressions(text, tree):
    assert parse_where(text) == tree


INVALID = [
    # (expression, position, words the message must contain)
    ('', 0, "expected a field name or '('"),
    ('pid', 3, 'expected an operator'),
    ('pid ==', 6, 'expected a quoted value, a number'),
    ('pid == 4 and', 12, "expected a field name or '('"),
    ('(pid == 4', 9, "expected ')'"),
    ('pid == 4)', 8, "expected 'and', 'or' or the end"),
    ('pid == 4 4', 9, "expected 'and', 'or' or the end"),
    ('pid = 4', 4, 'expected a field name, operator, value'),
    ('pid == "4', 7, 'expected a closing "'),
    ('pid == 12abc', 7, 'expected a number'),
    ('pid == maybe', 7, 'expected a quoted value, a number, true or false'),
    ('and == 1', 0, "expected a field name or '('"),
    ('Pid == 4', 0, 'expected a field name'),
    ('stacktrace == 1', 0, 'cannot be filtered'),
    ('process_index == 1', 0, 'cannot be filtered'),
    ('pid ~ "4"', 4, "operator '~' is not supported for field 'pid'"),
    ('path < "a"', 5, "operator '<' is not supported for text field 'path'"),
    ('path ~ 5', 5, 'needs a quoted pattern'),
]


@pytest.mark.parametrize('text, pos, words', INVALID, ids=[t for t, _, _ in INVALID])
def test_invalid_expressions_name_position_and_expectation(text, pos, words):
    with pytest.raises(ValueError) as err:
        parse_where(text)
    msg = str(err.value)
    assert words in msg
    assert f'position {pos}' in msg


@pytest.mark.parametrize(
    'text',
    [
        'a.b',
        '^x$',
        'C:\\Windows\\*.dll',
        '(a|b)',
        '[x]{2}+?',
        'plain text',
        'a/b',
        '',
    ],
)
def test_escaped_pattern_matches_only_itself(text):
    # Python's re agrees with the core's pattern grammar on these escapes.
    assert re.fullmatch(escape_pattern(text), text)
    assert re.fullmatch(exact_pattern(text)[1:-1], text)
    if text:
        assert not re.search(exact_pattern(text), 'x' + text)


def test_equality_keeps_names_simple_for_exact_lookup():
    # Letters, digits, blanks and underscores stay unescaped, so the core
    # recognises the anchored name and compares codes instead of text.
    assert exact_pattern('IRP_MJ_READ 2') == '^IRP_MJ_READ 2$'


def test_to_filter_tree_passes_core_trees_through():
    tree = {'AND': [['pid', '==', 4], ['tid', '==', 5]]}
    assert to_filter_tree(tree) is tree
    assert to_filter_tree(None) is None
    assert to_filter_tree('pid == 4') == ['pid', '==', 4]
    with pytest.raises(TypeError):
        to_filter_tree(42)
