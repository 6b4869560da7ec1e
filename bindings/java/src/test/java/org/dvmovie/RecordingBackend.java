package org.dvmovie;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/** A Java backend that answers through a function and records every request. */
final class RecordingBackend implements Backend {
    /** One request as the backend received it. */
    static final class Request {
        final String method;
        final String url;
        final byte[] body;
        final String contentType;

        Request(String method, String url, byte[] body, String contentType) {
            this.method = method;
            this.url = url;
            this.body = body;
            this.contentType = contentType;
        }

        String bodyText() {
            return body == null ? null : new String(body, StandardCharsets.UTF_8);
        }
    }

    interface Answer {
        Response answer(Request request) throws Exception;
    }

    private final Answer answer;
    private final List<Request> requests = new ArrayList<>();

    RecordingBackend(Answer answer) {
        this.answer = answer;
    }

    /** Answers every request alike. */
    static RecordingBackend always(int status, String body, Header... headers) {
        byte[] bytes = body == null ? null : body.getBytes(StandardCharsets.UTF_8);
        return new RecordingBackend(r -> new Response(status, bytes, Arrays.asList(headers)));
    }

    @Override
    public Response get(String url) throws Exception {
        return answer.answer(record(new Request("GET", url, null, null)));
    }

    @Override
    public Response post(String url, byte[] body, String contentType) throws Exception {
        return answer.answer(record(new Request("POST", url, body, contentType)));
    }

    private synchronized Request record(Request r) {
        requests.add(r);
        return r;
    }

    synchronized List<Request> requests() {
        return new ArrayList<>(requests);
    }
}
