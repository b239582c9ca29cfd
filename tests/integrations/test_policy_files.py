"""Policies as data: the NumPy network acts as the SB3 actor it was exported from."""

import numpy as np
import pytest

import zandrel
from zandrel.policy_files import mlp_from_sb3, read_policy_folder, write_policy_folder

# Stable-Baselines3 and torch load inside the tests (see test_sb3.py)
pytestmark = pytest.mark.torch

TASK = {"n_agents": 3, "n_boulders": 1, "n_landmarks": 1}


def observations_of(env, seed, steps):
    """Observation rows of a few random steps, float32 as the policies read them."""
    rows = []
    observations, _ = env.reset(seed=seed)
    rng = np.random.default_rng(seed)
    for _ in range(steps):
        rows.append(np.stack(list(observations.values())))
        actions = {agent: rng.uniform(-1, 1, 2) for agent in env.agents}
        observations, *_ = env.step(actions)
    return np.concatenate(rows).astype(np.float32)


@pytest.mark.parametrize("observation", ["global", "local"])
def test_exported_policy_acts_as_sb3_predicts(tmp_path, observation):
    from stable_baselines3 import PPO
    from stable_baselines3.common.vec_env import VecNormalize

    from zandrel.integrations.sb3 import sb3_vec_env

    task = {**TASK, "observation": observation}
    env = VecNormalize(sb3_vec_env(2, dtype=np.float32, **task))
    env.reset()
    rng = np.random.default_rng(0)
    for _ in range(30):
        env.step(rng.uniform(-1, 1, (6, 2)))
    model = PPO("MlpPolicy", env, n_steps=8, batch_size=8, seed=0, device="cpu")
    # an untrained actor's outputs sit near 0; larger weights exercise the clipping
    model.policy.action_net.weight.data *= 150
    write_policy_folder(
        tmp_path, mlp_from_sb3(model, env), algorithm="sb3-ppo", config=task, evaluation=None
    )
    folder = read_policy_folder(tmp_path)
    rows = observations_of(zandrel.parallel_env(**task), 5, 40)
    expected, _ = model.predict(env.normalize_obs(rows), deterministic=True)
    actions = folder.policy(rows)
    assert actions.dtype == np.float32
    np.testing.assert_allclose(actions, expected, rtol=1e-5, atol=1e-5)
    # some actions reach the clip bound, some stay inside it
    assert 0 < np.mean(np.abs(expected) == 1) < 1
    assert folder.config == task


def test_discrete_actor_takes_the_largest_logit():
    import gymnasium
    from stable_baselines3 import PPO

    env = gymnasium.make("CartPole-v1")
    model = PPO("MlpPolicy", env, n_steps=8, batch_size=8, seed=0, device="cpu")
    for parameter in model.policy.action_net.parameters():
        parameter.data *= 1000
    policy = mlp_from_sb3(model)
    rows = np.random.default_rng(1).normal(size=(200, 4)).astype(np.float32)
    expected, _ = model.predict(rows, deterministic=True)
    actions = policy(rows)
    assert np.array_equal(actions, expected)
    assert set(actions.tolist()) == {0, 1}


class Payload:
    """Unpickling this writes the marker file: what a crafted policy file would run."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return (exec, (f"open({self.marker!r}, 'w').write('ran')",))


@pytest.fixture(scope="module")
def sb3_files(tmp_path_factory):
    """A PPO archive and its pickled statistics, as SB3 saves them."""
    from stable_baselines3 import PPO
    from stable_baselines3.common.vec_env import VecNormalize

    from zandrel.integrations.sb3 import sb3_vec_env

    env = VecNormalize(sb3_vec_env(2, dtype=np.float32, **TASK))
    env.reset()
    folder = tmp_path_factory.mktemp("sb3")
    PPO("MlpPolicy", env, n_steps=8, batch_size=8, seed=0).save(folder / "model.zip")
    env.save(folder / "vecnormalize.pkl")
    return folder


def sb3_copy(sb3_files, tmp_path):
    import shutil

    folder = tmp_path / "policy"
    shutil.copytree(sb3_files, folder)
    return folder


def rewrite_archive(path, name, change):
    import zipfile

    with zipfile.ZipFile(path) as archive:
        entries = {item: archive.read(item) for item in archive.namelist()}
    entries[name] = change(entries[name])
    with zipfile.ZipFile(path, "w") as archive:
        for item, data in entries.items():
            archive.writestr(item, data)


def pickled_data_entry(marker):
    def change(data):
        import base64
        import json
        import pickle

        record = json.loads(data)
        payload = base64.b64encode(pickle.dumps(Payload(marker))).decode()
        record["lr_schedule"] = {":type:": "<class 'function'>", ":serialized:": payload}
        return json.dumps(record).encode()

    return change


def torch_payload(marker):
    def change(_):
        import io

        import torch

        buffer = io.BytesIO()
        torch.save({"mlp_extractor.policy_net.0.weight": Payload(marker)}, buffer)
        return buffer.getvalue()

    return change


def play(arguments, capsys):
    from zandrel.__main__ import main

    with pytest.raises(SystemExit) as exited:
        main([*arguments, "--episodes=1", "--max-cycles=5"])
    assert exited.value.code == 2
    return capsys.readouterr().err.strip().splitlines()[-1]


def test_pickled_statistics_are_read_only_when_trusted(sb3_files, tmp_path, capsys):
    folder = sb3_copy(sb3_files, tmp_path)
    marker = tmp_path / "ran"
    (folder / "vecnormalize.pkl").write_bytes(__import__("pickle").dumps(Payload(marker)))
    error = play([f"--policy={folder}"], capsys)
    assert f"{folder / 'vecnormalize.pkl'} is a pickle, which runs any code it names" in error
    assert "pass --trust-policy-code only if you trust this file" in error
    assert not marker.exists()


def test_pickled_entries_of_an_archive_are_never_read(sb3_files, tmp_path, capsys):
    from zandrel.__main__ import main

    folder = sb3_copy(sb3_files, tmp_path)
    marker = tmp_path / "ran"
    rewrite_archive(folder / "model.zip", "data", pickled_data_entry(marker))
    # even trusted, only the statistics are unpickled; the archive's pickles stay unread
    arguments = ["--trust-policy-code", "--n-boulders=1", "--n-landmarks=1", "--n-agents=3"]
    assert main([f"--policy={folder}", *arguments, "--episodes=1", "--max-cycles=5"]) == 0
    assert not marker.exists()
    rewrite_archive(folder / "model.zip", "policy.pth", torch_payload(marker))
    error = play([f"--policy={folder}", *arguments], capsys)
    assert f"{folder / 'model.zip'} (policy.pth) holds objects other than tensors" in error
    assert not marker.exists()


@pytest.mark.parametrize("trusted", [False, True])
def test_crafted_benchmarl_files_are_refused(tmp_path, capsys, trusted):
    import pickle

    import torch

    marker = tmp_path / "ran"
    experiment = tmp_path / "experiment"
    (experiment / "checkpoints").mkdir(parents=True)
    checkpoint = experiment / "checkpoints" / "checkpoint_100.pt"
    torch.save({"loss_agents": Payload(marker)}, checkpoint)
    (experiment / "config.pkl").write_bytes(pickle.dumps(Payload(marker)))
    flags = ["--trust-policy-code"] if trusted else []
    error = play([f"--policy={experiment}", *flags], capsys)
    assert f"{checkpoint} holds objects other than tensors" in error
    # a checkpoint of tensors only, with a crafted configuration beside it
    torch.save({"state": {"total_frames": torch.tensor(100)}}, checkpoint)
    if not trusted:
        error = play([f"--policy={checkpoint}"], capsys)
        assert f"{experiment / 'config.pkl'} is a pickle, which runs any code it names" in error
    assert not marker.exists()


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (
            lambda folder: (folder / "model.zip").write_bytes(b"PK not really"),
            "model.zip is not a readable zip archive",
        ),
        (
            lambda folder: (folder / "evaluation.json").write_text('{"config": []}'),
            'evaluation.json: expected an object with "config": {"task": {environment keywords}}',
        ),
        (
            lambda folder: (folder / "evaluation.json").write_text(
                '{"config": {"task": {"n_agents": -3}}}'
            ),
            "evaluation.json: its task is not a valid configuration: n_agents must be an integer",
        ),
    ],
)
def test_corrupt_sb3_folders_name_the_file(sb3_files, tmp_path, capsys, change, message):
    folder = sb3_copy(sb3_files, tmp_path)
    change(folder)
    error = play([f"--policy={folder}", "--trust-policy-code"], capsys)
    assert error.startswith("zandrel: error: argument --policy: ")
    assert message in error


def test_older_ppo_folders_play_their_task_and_evaluation_seeds(sb3_files, tmp_path, capsys):
    import json

    from zandrel.__main__ import main

    folder = sb3_copy(sb3_files, tmp_path)
    record = {"config": {"task": {**TASK, "max_cycles": 7}, "eval_seed": 77, "eval_episodes": 2}}
    (folder / "evaluation.json").write_text(json.dumps(record))
    main([f"--policy={folder}", "--trust-policy-code", "--json"])
    summary = json.loads(capsys.readouterr().out)
    assert (summary["first_seed"], summary["episodes"]) == (77, 2)
    assert summary["config"]["n_agents"] == 3
    assert summary["mean_episode_length"] == 7
