"""The draft routes: a draft taken, edited, explained and published (see `drafts`)."""

from __future__ import annotations

from typing import Any

from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import Response

from ..values import shown
from .drafts import Draft, DraftError
from .api import ApiError, json_response
from .pricing import PricingRoutes


class DraftRoutes(PricingRoutes):
    # ---- drafts --------------------------------------------------------------------------------

    def draft_failure(self, error: DraftError) -> ApiError:
        extra = dict(error.extra)
        if "problems" in extra:
            extra["problems"] = [{**p, "text": self.public(p["text"]), "message": self.public(p["message"])}
                                 for p in extra["problems"]]
        return ApiError(error.status, error.message, **extra)

    def draft_json(self, draft: Draft) -> dict[str, Any]:
        return {**draft.to_json(self.public), "version": self.live.current.version}

    async def drafts_take(self, request: Request) -> Response:
        try:
            draft = await run_in_threadpool(self.drafts.take)
        except DraftError as error:
            raise self.draft_failure(error) from None
        return json_response({**self.draft_json(draft), "text": draft.text}, 201)

    async def draft(self, request: Request) -> Response:
        draft_id = request.path_params["draft"]
        try:
            if request.method == "DELETE":
                self.drafts.drop(draft_id)
                return json_response({"id": draft_id, "dropped": True})
            if request.method == "GET":
                draft = self.drafts.get(draft_id)
                return json_response({**self.draft_json(draft), "text": draft.text})
            data = self.json_body(await self.body(request))
            text = data.get("text")
            if not isinstance(text, str):
                raise ApiError(400, f"text: expected the description's text, got {shown(text)[:80]}", place="text")
            draft = await run_in_threadpool(self.drafts.edit, draft_id, text)
        except DraftError as error:
            raise self.draft_failure(error) from None
        return json_response(self.draft_json(draft))

    async def draft_explanation(self, request: Request) -> Response:
        try:
            draft = self.drafts.get(request.path_params["draft"])
        except DraftError as error:
            raise self.draft_failure(error) from None
        if draft.snapshot is None:
            raise ApiError(409, "the draft does not compile, so it prices nothing; see its problems",
                           problems=draft.to_json(self.public)["problems"])
        return self.explained(request, draft.snapshot, self.json_body(await self.body(request)))[0]

    async def draft_publish(self, request: Request) -> Response:
        if self.token is None:
            raise ApiError(403, "publishing a draft writes the served file, so it needs the server started with "
                                "--token (or CALVORA_SERVE_TOKEN) and that token sent")
        try:
            version = await run_in_threadpool(self.drafts.publish, request.path_params["draft"])
        except DraftError as error:
            raise self.draft_failure(error) from None
        return json_response({"id": request.path_params["draft"], "version": version, "published": True})
