"""The draft routes: a draft taken, edited, explained and published (see `drafts`), and what it
would change before it is (see `impact`)."""

from __future__ import annotations

from typing import Any

from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import Response

from ..errors import CalvoraError
from ..values import shown
from .drafts import Draft, DraftError
from .impact import (EXPECTATION_FORMATS, ORDER_FORMATS, ImpactError, beside, check_upload, expectations_json,
                     orders_impact, table_impact, upload_name, with_upload)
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

    # ---- what a draft changes ------------------------------------------------------------------

    def compiled(self, request: Request) -> Any:
        """The draft's catalogue, refused (409) while the draft does not compile."""
        try:
            draft = self.drafts.get(request.path_params["draft"])
        except DraftError as error:
            raise self.draft_failure(error) from None
        snapshot = draft.snapshot  # taken once: an edit meanwhile compiles into a new one
        if snapshot is None:
            raise ApiError(409, "the draft does not compile, so it prices nothing; see its problems",
                           problems=draft.to_json(self.public)["problems"])
        return snapshot.catalog

    def impact_failure(self, error: ImpactError) -> ApiError:
        return ApiError(error.status, self.public(error.message), **({"place": error.place} if error.place else {}))

    async def draft_impact(self, request: Request) -> Response:
        new = self.compiled(request)
        old = self.live.current.catalog
        body = await self.body(request)
        data = self.json_body(body) if body.strip() else {}
        unknown = set(data) - {"product"}
        if unknown:
            raise ApiError(400, f"{sorted(unknown)[0]}: unknown field; the request has product alone",
                           place=sorted(unknown)[0])
        products = None
        if data.get("product") is not None:
            name = data["product"]
            if not isinstance(name, str) or (name not in old.products and name not in new.products):
                self.product(self.live.current, name)  # the refusal with the closest name
            products = [name]
        try:
            result = await run_in_threadpool(table_impact, old, new, products, self.settings.max_rows)
        except ImpactError as error:
            raise self.impact_failure(error) from None
        except CalvoraError as error:
            raise ApiError(400, self.public(str(error)), place="product") from None
        return json_response(result)

    async def draft_impact_orders(self, request: Request) -> Response:
        new = self.compiled(request)
        old = self.live.current.catalog
        params = request.query_params
        data = await self.body(request)
        product = params.get("product") or None
        if product is not None and product not in old.products:
            self.product(self.live.current, product)
        try:
            name = upload_name(params.get("name"), ORDER_FORMATS, data)
            check_upload(data, name, self.settings.max_demands, self.max_decoded_bytes)
            by = [b for b in params.getlist("by") if b]
            result = await run_in_threadpool(
                with_upload, data, name, lambda path: orders_impact(old, new, path, name, product, by))
        except ImpactError as error:
            raise self.impact_failure(error) from None
        return json_response(result)

    async def draft_expectations(self, request: Request) -> Response:
        catalog = self.compiled(request)
        data = await self.body(request)
        try:
            if data:
                name = upload_name(request.query_params.get("name"), EXPECTATION_FORMATS, data)
                check_upload(data, name, self.settings.max_demands, self.max_decoded_bytes)
                result = await run_in_threadpool(with_upload, data, name,
                                                 lambda path: expectations_json(catalog, path, name))
            else:
                path = beside(self.live.path)
                if path is None:
                    stem = self.live.path.stem
                    raise ImpactError(404, f"no expected prices beside {self.live.path.name} ({stem}.expected.csv, "
                                           f".parquet or .toml): send a file of them as the request's body", "body")
                if path.stat().st_size > self.settings.max_body_bytes:
                    raise ImpactError(413, f"{path.name} is over {self.settings.max_body_bytes:,} bytes", "body")
                known = path
                result = await run_in_threadpool(with_upload, path.read_bytes(), known.name,
                                                 lambda copy: expectations_json(catalog, copy, known.name))
        except ImpactError as error:
            raise self.impact_failure(error) from None
        return json_response(result)
