import type { HandleClientError } from '@sveltejs/kit';

// Errors go to the console; the player sees the router's generic message.
export const handleError: HandleClientError = ({ error }) => {
	console.error(error);
};
