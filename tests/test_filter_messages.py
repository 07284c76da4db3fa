"""Every message a filter can be refused with, letter for letter."""

import pytest

from vantrel_reader._pml_core import VantrelReaderCore

from pml_writer import EC_FILE_SYSTEM, PmlWriter, fs_detail

LEAF = ['pid', '==', 4]


def nested_nots(levels):
    """A tree of `levels` levels: NOTs over one leaf."""
    tree = LEAF
    for _ in range(levels - 1):
        tree = {'NOT': tree}
    return tree


@pytest.fixture(scope='module')
def reader(tmp_path_factory):
    w = PmlWriter()
    p = w.add_process(process_id=4, process_name='System')
    w.add_event(p, EC_FILE_SYSTEM, 23, detail=fs_detail(r'C:\a.txt'))
    path = tmp_path_factory.mktemp('messages') / 'one.pml'
    return VantrelReaderCore(w.write(str(path)))


# Shapes of the tree, checked while it is converted.
SHAPE_ERRORS = [
    ({'NOT': None}, "Unexpected None in filter tree node"),
    ({}, "Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'"),
    (
        {'AND': [LEAF, LEAF], 'OR': [LEAF, LEAF]},
        "Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'",
    ),
    ({'OR': (LEAF, LEAF)}, "'OR' value must be a list"),
    ({'and': LEAF[0]}, "'AND' value must be a list"),
    ({'AND': [LEAF]}, "'AND' requires at least 2 children"),
    ({'Or': []}, "'OR' requires at least 2 children"),
    ({'XOR': []}, "Unknown filter key: 'XOR'. Expected 'AND', 'OR', or 'NOT'"),
    ({'xor': []}, "Unknown filter key: 'XOR'. Expected 'AND', 'OR', or 'NOT'"),
    ({1: []}, "Unknown filter key: '1'. Expected 'AND', 'OR', or 'NOT'"),
    ({'NOT': [LEAF]}, "Leaf rule must be [field, op, value] (3 elements), got 1"),
    (('pid', '==', 4, 5), "Leaf rule must be [field, op, value] (3 elements), got 4"),
    ({'AND': [LEAF, []]}, "Leaf rule must be [field, op, value] (3 elements), got 0"),
    ('pid', "Filter element must be a dict, list, or tuple"),
    ({'OR': [LEAF, 5]}, "Filter element must be a dict, list, or tuple"),
    (nested_nots(1001), "Filter tree is nested deeper than 1000 levels"),
    ({'AND': [LEAF, nested_nots(1000)]}, "Filter tree is nested deeper than 1000 levels"),
]

# Rules, checked against the field registry and converted.
RULE_ERRORS = [
    (['Pid', '==', 4], "Unknown field: 'Pid'"),
    ([' pid', '==', 4], "Unknown field: ' pid'"),
    (['stacktrace', '==', 1], "Field 'stacktrace' is not filterable"),
    (['process_index', '==', 1], "Field 'process_index' is not filterable"),
    (['pid', '=', 4], "Unknown operator: '='"),
    (['pid', 'REGEX', '4'], "Unknown operator: 'REGEX'"),
    (['pid', 'regex', '4'], "Operator 'regex' not supported for 'pid'"),
    (['process_name', '==', 'x'], "Operator '==' not supported for 'process_name'"),
    (['event_class', '==', 'registry'], "Unknown event_class: 'registry'"),
    (['event_class', '==', -2], "Unknown event_class: '-2'"),
    (['duration', '>', '-1'], "Invalid duration: '-1'"),
    (['duration', '>', -0.5], "Invalid duration: '-0.500000'"),
    (['duration', '>', 'abc'], "Invalid duration: 'abc'"),
    (['timestamp', '>=', '2024-01-01'], "Invalid timestamp: '2024-01-01'"),
    (['timestamp', '>=', 2.5], "Invalid timestamp: '2.500000'"),
    (['timestamp', '>=', -7], "Invalid timestamp: '-7'"),
    (['timestamp', '>=', True], "Invalid timestamp: 'True'"),
    (['pid', '==', 'abc'], "Invalid integer for 'pid': 'abc'"),
    (['pid', '==', ' -1'], "Invalid integer for 'pid': ' -1'"),
    (['tid', '==', False], "Invalid integer for 'tid': 'False'"),
    (['session', '==', -1.0], "Invalid integer for 'session': '-1.000000'"),
    (
        ['event_index', '==', 1e30],
        "Invalid integer for 'event_index': '1000000000000000019884624838656.000000'",
    ),
    (['virtualized', '==', 'maybe'], "Invalid bool for 'virtualized': 'maybe'"),
    (['is_64_bit', '==', ''], "Invalid bool for 'is_64_bit': ''"),
]


@pytest.mark.parametrize('tree, message', SHAPE_ERRORS + RULE_ERRORS)
def test_refused_filters(reader, tree, message):
    with pytest.raises(ValueError) as err:
        reader.filter_events(tree, 0)
    assert str(err.value) == message


def test_first_bad_leaf_in_tree_order_is_reported(reader):
    tree = {'AND': [['pid', '==', 4], {'NOT': ['nope', '==', 1]}, ['pid', '=', 4]]}
    with pytest.raises(ValueError, match=r"^Unknown field: 'nope'$"):
        reader.filter_events(tree, 0)


@pytest.mark.parametrize(
    'tree, part',
    [
        (['path', 'regex', '('], 'missing closing parenthesis'),
        (['process_name', 'regex', '[a'], 'missing terminating ]'),
        (['operation', 'regex', '^Read(File$'], 'missing closing parenthesis'),
    ],
)
def test_patterns_the_engine_refuses(reader, tree, part):
    with pytest.raises(RuntimeError) as err:
        reader.filter_events(tree, 0)
    assert str(err.value).startswith(f"Invalid regular expression '{tree[2]}': ")
    assert part in str(err.value)


@pytest.mark.parametrize(
    'tree',
    [
        ['process_name', 'regex', None],
        ['path', 'regex', ['x']],
        [None, 'regex', 'x'],
        ['pid', '==', 2**64],
    ],
)
def test_values_without_a_text_form(reader, tree):
    with pytest.raises(RuntimeError):
        reader.filter_events(tree, 0)


def test_values_that_pass(reader):
    accepted = [
        {'and': [['pid', '==', 4], ['tid', '==', 0]]},
        {'NOT': ['pid', '==', 5]},
        ('pid', '==', '-1'),
        ['pid', '==', '0x4'],
        ['authentication_id', '==', 'zz'],
        ['virtualized', '==', 2],
        ['event_class', '==', 3],
        ['duration', '>=', 0],
        nested_nots(1000),
    ]
    results = [reader.filter_events(tree, 0) for tree in accepted]
    assert results == [[0], [0], [], [0], [], [], [0], [0], []]


def test_closed_and_empty_captures_still_parse_the_tree(reader, pml_file):
    w = PmlWriter()
    w.add_process(process_id=4)
    empty = VantrelReaderCore(pml_file(w))
    assert empty.filter_events(['nope', '==', 1], 0) == []  # rules are not checked without events
    with pytest.raises(ValueError, match='requires at least 2 children'):
        empty.filter_events({'AND': [LEAF]}, 0)
    empty.close()
    assert empty.filter_events(None, 0) == []
    with pytest.raises(ValueError, match='Unexpected None'):
        empty.filter_events({'NOT': None}, 0)


class _CoreThatCannotScan:
    """The capture's core, except that a scan fails the way a machine out of
    threads makes it fail."""

    def __init__(self, core):
        self._core = core

    def __getattr__(self, name):
        return getattr(self._core, name)

    def _fail(self, *args, **kwargs):
        raise RuntimeError('Resource temporarily unavailable')

    select_events = filter_events = _fail


@pytest.mark.parametrize('where', ['pid == 7044', ['pid', '==', 7044]])
def test_a_scan_that_fails_is_not_called_a_bad_filter(where):
    import os

    import vantrel_reader
    from vantrel_reader.errors import FilterError

    sample = os.path.join(os.path.dirname(os.path.dirname(__file__)), 'samples', 'sample.pml')
    with vantrel_reader.open(sample) as cap:
        cap._core = _CoreThatCannotScan(cap._core)
        with pytest.raises(RuntimeError, match='Resource temporarily unavailable') as got:
            cap.count('operation', where=where)
    assert not isinstance(got.value, FilterError)
