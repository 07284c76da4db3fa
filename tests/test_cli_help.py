"""The options every command shares read the same in the main help and in
each command's help."""

import argparse
import re

import pytest

from vantrel_reader.cli import build_parser, main

SHARED = (
    '--where',
    '--where-json',
    '--since',
    '--until',
    '--pid',
    '--process',
    '--tree',
    '--tz',
    '--threads',
    '--jobs',
    '--strict',
    '--rolled',
    '--wide',
    '--csv-raw',
    '--symbols',
    '--salvage',
)
# Options of these commands that share a name with another option.
OTHER_OPTION = {('modules', '--pid'), ('processes', '--tree')}
EVENT_COMMANDS = ('events', 'count', 'save', 'hunt', 'convert', 'diff', 'summary', 'report')
SELECTION = ('--where', '--where-json', '--since', '--until', '--pid', '--process', '--tree')


def commands():
    parser = build_parser()
    sub = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    return sub.choices


def flat(text):
    return ' '.join(text.split())


def help_of(capsys, *words):
    assert main([*words, '--help']) == 0
    return flat(capsys.readouterr().out)


def option_help(parser, option):
    for action in parser._actions:
        if option in action.option_strings:
            return action.help
    return None


@pytest.mark.parametrize('option', SHARED)
def test_a_shared_option_reads_the_same_everywhere(capsys, option):
    texts = {
        name: option_help(p, option)
        for name, p in commands().items()
        if option_help(p, option) is not None and (name, option) not in OTHER_OPTION
    }
    assert len(texts) >= 2, texts
    assert len(set(texts.values())) == 1, texts
    text = flat(next(iter(texts.values())))
    assert text in help_of(capsys)  # the main help
    for name in texts:
        assert text in help_of(capsys, name), name


@pytest.mark.parametrize('command', EVENT_COMMANDS)
def test_every_command_that_reads_events_takes_the_selection(command):
    parser = commands()[command]
    missing = [o for o in SELECTION if option_help(parser, o) is None]
    assert missing == []
    where = next(a for a in parser._actions if '--where' in a.option_strings)
    assert where.nargs is None and isinstance(where, argparse._AppendAction)


def test_format_help_names_the_formats_in_one_form():
    for name, p in commands().items():
        text = option_help(p, '--format')
        if text is not None:
            assert re.match(r'output format: \w+', text), (name, text)
