"""The four plugin stages and the two scopes they belong to."""

from __future__ import annotations

import enum


class Scope(enum.Enum):
    job = "job"
    task = "task"


class PluginStage(enum.Enum):
    pre_job = "pre_job"
    pre_task = "pre_task"
    post_task = "post_task"
    post_job = "post_job"

    @property
    def is_pre(self) -> bool:
        return self in (PluginStage.pre_job, PluginStage.pre_task)

    @property
    def scope(self) -> Scope:
        return Scope.task if self in (PluginStage.pre_task, PluginStage.post_task) else Scope.job

    @property
    def counterpart(self) -> PluginStage | None:
        return {
            PluginStage.pre_job: PluginStage.post_job,
            PluginStage.pre_task: PluginStage.post_task,
        }.get(self)
