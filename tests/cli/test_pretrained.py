"""The trained policies shipped with the package: listed, played by the command line, callable."""

import json

import numpy as np
import pytest

import zandrel
from zandrel.__main__ import main
from zandrel.policies import pretrained, pretrained_policy

SHIPPED = pretrained()


def test_pretrained_policies_are_listed_by_the_command_line(capsys):
    assert SHIPPED, "the package ships trained policies"
    main(["--policy=pretrained:", "--json"])
    assert json.loads(capsys.readouterr().out) == SHIPPED


@pytest.mark.parametrize("name", SHIPPED)
def test_each_pretrained_policy_plays_its_own_task(name, capsys, tmp_path):
    policy = pretrained_policy(name)
    # recorded with the policy: its score on seeds its training never used
    first_seed, _ = policy.evaluation_seeds
    assert first_seed >= 2_000_000
    main([f"--policy=pretrained:{name}", "--episodes=1", "--max-cycles=30", "--json"])
    summary = json.loads(capsys.readouterr().out)
    assert summary["config"]["n_agents"] == policy.task["n_agents"]
    # it replays the episodes of its recorded evaluation unless told otherwise
    assert summary["first_seed"] == first_seed
    assert summary["steps"] == 30 or summary["successes"] == 1
    env = zandrel.parallel_env(**{**policy.task, "max_cycles": 5})
    observations, _ = env.reset(seed=3)
    actions = policy(env, observations)
    assert sorted(actions) == env.agents
    assert all(np.abs(action).max() <= 1 for action in actions.values())


def test_an_unknown_pretrained_name_lists_the_shipped_ones(capsys):
    with pytest.raises(SystemExit):
        main(["--policy=pretrained:nothing", "--episodes=1"])
    error = capsys.readouterr().err.splitlines()[-1]
    assert error == (
        "zandrel: error: argument --policy: no pretrained policy 'nothing'; the pretrained "
        f"policies are: {', '.join(SHIPPED)}"
    )
