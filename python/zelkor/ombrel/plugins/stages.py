"""The four plugin stages and the two scopes they belong to."""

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
    def is_pre(self):
        return self in (PluginStage.pre_job, PluginStage.pre_task)

    @property
    def scope(self):
        return Scope.task if self in (PluginStage.pre_task, PluginStage.post_task) else Scope.job

    @property
    def counterpart(self):
        return {
            PluginStage.pre_job: PluginStage.post_job,
            PluginStage.pre_task: PluginStage.post_task,
        }.get(self)
